# The online share: the relay agent or tunnel child, link publishing, the upload check and
# the DAW session's follow-up.
add_library(rv_share STATIC ShareLink.cpp LinkPublisher.cpp Share.cpp UploadCheck.cpp SessionLifecycle.cpp)
target_include_directories(rv_share PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(rv_share PUBLIC rv_child rv_http rv_status rv_dispatch rv_log rv_online nlohmann_json::nlohmann_json)

# The session password dialog (Qt Widgets).
add_library(rv_share_ui STATIC SessionPasswordDialog.cpp)
target_link_libraries(rv_share_ui PUBLIC rv_share rv_i18n Qt6::Widgets)
