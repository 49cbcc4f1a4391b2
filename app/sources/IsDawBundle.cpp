#include "IsDawBundle.h"

#include <algorithm>
#include <cctype>

namespace {

// macOS bundle identifier prefixes.
constexpr const char* kBundlePrefixes[] = {
    "com.apple.logic",       "com.apple.garageband",   "com.avid.ProTools",
    "com.ableton.live",      "com.steinberg.cubase",   "com.steinberg.nuendo",
    "com.presonus.studioone", "com.cockos.reaper",     "com.bitwig.studio",
    "com.image-line.flstudio", "com.motu.dp",          "com.reasonstudios",
    "com.uaudio.luna",       "com.harrisonconsoles.mixbus", "com.acoustica.mixcraft",
};

// Process-name prefixes of the DAWs of that list that ship for Linux: REAPER, Bitwig
// Studio (its launcher and its audio engine), Harrison Mixbus and Studio One.
constexpr const char* kProcessPrefixes[] = {"reaper", "bitwig", "mixbus", "studio one", "studioone"};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

bool IsDawBundle(const std::string& identity) {
  std::string id = lower(identity);
  for (const char* p : kBundlePrefixes) {
    if (id.rfind(lower(p), 0) == 0) return true;
  }
  for (const char* p : kProcessPrefixes) {
    if (id.rfind(p, 0) == 0) return true;
  }
  return false;
}
