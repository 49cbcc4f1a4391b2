// Scripted status models for looking at the panel: each scene fills a StreamStatus,
// ticks a view over it with a stepped clock and renders it.
#pragma once

#include "RuvoStreamView.h"
#include "StreamStatus.h"

#include <QImage>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace panelshot {

struct Scene {
  std::string name;
  std::shared_ptr<StreamStatus> model;
  // What the producer does once the panel is drawn (clicks, hovering, typing); may be empty.
  std::function<void(RuvoStreamView&)> act;
};

// "signedout", "offline", "live", "ab", "link", "signin", "menu", "outmenu", "chat".
std::vector<std::string> sceneNames();
Scene makeScene(const std::string& name);

// A view over the scene, ticked for about a second of stepped media time (peaks fed every
// tick in the live scenes), at the scale, rendered whole.
QImage renderScene(const Scene& scene, double scale);

}  // namespace panelshot
