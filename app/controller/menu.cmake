# The status menu, its notices, the choice of source with its watchdog, and the talkback
# and listener controls.
if(NOT RV_FUZZ)
  find_package(Qt6 REQUIRED COMPONENTS Widgets DBus)
  add_library(rv_menu STATIC
    MenuDriver.cpp
    MenuRow.cpp
    SourceCatalog.cpp
    SourceChoice.cpp
    SourceWatchdog.cpp
    StatusItem.cpp
    StatusMenu.cpp
    StatusNotice.cpp
    TalkControls.cpp)
  target_include_directories(rv_menu PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(rv_menu PUBLIC Qt6::Widgets Qt6::DBus rv_i18n rv_server rv_device_source rv_talkback)
endif()

# The controller's menu steps live beside the menu.
if(TARGET RuvoStream)
  target_sources(RuvoStream PRIVATE ${CMAKE_CURRENT_LIST_DIR}/StatusMenu_delegate.cpp)
  target_link_libraries(RuvoStream PRIVATE rv_menu rv_x11screen)
endif()
