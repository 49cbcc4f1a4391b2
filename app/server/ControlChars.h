// Texts from outside (listener names, chat lines) end up in line- and TAB-separated
// lists and in the chat file line, so their control bytes are blanked where they enter.
#pragma once

#include <string>

// Every byte below 0x20 and the byte 0x7F becomes a space. UTF-8 sequences never
// contain these bytes, so valid text stays valid.
inline std::string blankControls(std::string text) {
  for (char& c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = ' ';
  }
  return text;
}

// A studio chat line as the server takes it from the app or an ingest client: valid
// UTF-8, at most 1000 bytes, control bytes blanked. Defined in StreamServer_chat.cpp.
std::string cleanStudioLine(const std::string& text);
