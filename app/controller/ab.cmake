# A/B control of player apps: the rules (free of Qt), where a reference app runs, the MPRIS2
# player calls (QtDBus) and the "Reference (B)" submenu.
add_library(rv_abcontrol STATIC ABControl.cpp)
target_include_directories(rv_abcontrol PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

if(NOT RV_FUZZ)
  add_library(rv_refsource STATIC RefSource.cpp)
  target_include_directories(rv_refsource PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(rv_refsource PUBLIC rv_device_source rv_x11screen)

  find_package(Qt6 REQUIRED COMPONENTS Core DBus Widgets)
  add_library(rv_mpris STATIC ${CMAKE_CURRENT_SOURCE_DIR}/../platform/MprisPlayers.cpp)
  target_include_directories(rv_mpris PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/../platform)
  target_link_libraries(rv_mpris PUBLIC rv_dispatch Qt6::DBus rv_x11screen)

  add_library(rv_refmenu STATIC RefMenu.cpp)
  target_include_directories(rv_refmenu PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(rv_refmenu PUBLIC rv_i18n Qt6::Widgets)

  if(TARGET RuvoStream)
    target_sources(RuvoStream PRIVATE AppDelegate_ab.cpp)
    target_link_libraries(RuvoStream PRIVATE rv_abcontrol rv_refsource rv_mpris rv_refmenu rv_daw)
  endif()
endif()
