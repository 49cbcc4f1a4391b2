// The listener page and its two images, compiled into the app as data.
#pragma once

#include <string_view>

std::string_view pageHtml();  // index.html, UTF-8
std::string_view pageIcon();  // 180 x 180 PNG
std::string_view pageLogo();  // 193 x 96 PNG
