#include "PanelScenes.h"

#include <cmath>

namespace panelshot {

namespace {

void fillDevices(StreamStatus& s) {
  s.setMicBlob("usb-mic|in=2\nbuiltin\tBuilt-in Microphone\nusb-mic\tScarlett 2i2 USB\n");
  s.setOutBlob("usb-out|out=3\nbuiltin\tBuilt-in Speakers\nusb-out\tStudio Monitors\n");
}

void bindSlots(StreamStatus& s) {
  s.setTalk = [](bool) {};
  s.changePassword = [](std::string) {};
  s.chooseViewMode = [](int32_t) {};
  s.muteListener = [](int32_t, bool) {};
  s.chooseOutput = [](std::string) {};
  s.setOnlineShare = [](bool) {};
  s.offerFile = [](std::string) {};
  s.chooseMic = [](std::string) {};
}

}  // namespace

std::vector<std::string> sceneNames() { return {"signedout", "offline", "live", "ab", "link"}; }

Scene makeScene(const std::string& name) {
  auto s = std::make_shared<StreamStatus>();
  s->localLink = "http://192.168.1.20:9420";
  if (name == "signedout") {
    s->connected = true;
    s->signIn = [](std::string, std::string) {};
    s->signOut = [] {};
    s->accountState = 0;
  } else if (name == "offline") {
    // The plug-in's copy before the app runs.
    s->appBundleId = "audio.ruvostream.app";
    s->statusText = "Stream unavailable";
    s->sourceName = [] { return std::string("Logic Pro"); };
  } else if (name == "live") {
    s->connected = true;
    bindSlots(*s);
    fillDevices(*s);
    s->listenerCount = 3;
    s->talkKnown = true;
    s->micOn = true;
    s->micLive = true;
    s->passwordSet = true;
    s->viewMode = 1 | 4;
    s->onlineShareState = 2;
    s->shareLinkText = "https://ruvostream.com/s/2f9c41d7e0a8b6c35d14e9f7a2b0c8d6/?k=Qm7Xz2Lp9Wv4";
    s->setPeopleBlob("\n12:0\tAnna\n13:0\tBen\n15:0\tGuest\n");
    s->songPosition = 754.3;
  } else if (name == "ab") {
    s->connected = true;
    bindSlots(*s);
    fillDevices(*s);
    s->chooseSide = [](int32_t) {};
    s->sourceName = [] { return std::string("Reaper"); };
    s->listenerCount = 1;
    s->talkKnown = true;
    s->micOn = true;
    s->micLive = false;
    s->abFlags = 2 | 1;
    s->viewMode = 2;
    s->refName = "Spotify";
    s->setPeopleBlob("\n12:1\tAnna\n");
  } else if (name == "link") {
    s->connected = true;
    s->changePassword = [](std::string) {};
    s->setOnlineShare = [](bool) {};
    s->chooseViewMode = [](int32_t) {};
    s->offerFile = [](std::string) {};
    s->muteListener = [](int32_t, bool) {};
    s->sourceName = [] { return std::string("Ableton Live 12 Suite — Master Bus"); };
    s->viewMode = 0;
    s->localLink = "http://192.168.178.104:9420";
  }
  return Scene{name, s};
}

QImage renderScene(const Scene& scene, double scale) {
  double t = 1000;
  RuvoStreamView::Options o;
  o.clock = [&t] { return t; };
  o.test = [](const std::string&) { return false; };
  o.launchApp = [](const std::string&) {};
  o.savedScale = [] { return std::optional<double>(); };
  RuvoStreamView view(scene.model, o);
  view.setScale(scale);
  const bool sound = scene.name == "live" || scene.name == "ab";
  for (int i = 0; i < 30; ++i) {
    if (sound) {
      // A song-like level with one clipped peak early on, so the hold shows red.
      const float l = i == 3 ? 1.02f : 0.32f + 0.05f * float(std::sin(i * 0.7));
      scene.model->leftPeak = l;
      scene.model->rightPeak = i == 3 ? 0.6f : 0.18f + 0.04f * float(std::cos(i * 0.5));
      scene.model->micLevel = 0.2f;
      scene.model->voicesLevel = 0.05f;
    }
    view.tick();
    t += 1.0 / 30;
  }
  QImage img(view.size(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::black);
  view.render(&img);
  return img;
}

}  // namespace panelshot
