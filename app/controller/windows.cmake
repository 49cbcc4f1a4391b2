# The app's own windows: chat, video (with the view state), the main window and prompts.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_library(rv_windows STATIC
  ChatWindow.cpp
  MainWindow.cpp
  Prompter.cpp
  VideoLayout.cpp
  VideoWindow.cpp
  ViewState.cpp
  WindowStyle.cpp)
target_include_directories(rv_windows PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(rv_windows PUBLIC Qt6::Widgets rv_i18n rv_log rv_dispatch rv_appfiles rv_server)
