# Meetings (records, links, invitations, calendar files, the meeting clock, the scheduling
# dialog and the Meetings menu) and the session history with the help and account pages.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
find_package(nlohmann_json REQUIRED)
add_library(rv_meetings STATIC
  ${CMAKE_CURRENT_LIST_DIR}/MeetingText.cpp ${CMAKE_CURRENT_LIST_DIR}/IcsCalendar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MeetingBook.cpp ${CMAKE_CURRENT_LIST_DIR}/MeetingAlert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MeetingDialog.cpp ${CMAKE_CURRENT_LIST_DIR}/MeetingMenu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/History.cpp)
target_include_directories(rv_meetings PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(rv_meetings PUBLIC Qt6::Core Qt6::Gui Qt6::Widgets rv_i18n rv_appfiles
                      nlohmann_json::nlohmann_json)
