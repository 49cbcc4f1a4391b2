/*
 * Builds invented panel states by name and draws one of them to an image without a running stream.
 * makeScene fills a StreamStatus and, for the menu and chat scenes, attaches an action that plays
 * the producer's input. renderScene puts a view over that model, steps a clock of its own through
 * 30 ticks, and then draws. A scene with an action is drawn once beforehand, because the action
 * looks up positions that only a drawn view has. The view and the scene share one model, so
 * rendering also changes the scene's levels.
 */
#include "PanelScenes.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include <cmath>

namespace panelshot {

namespace {

// In both blobs the id that opens the first line is also the id of one of the tab-separated rows
// below it, so keep the two in step. renderScene looks for "usb-out" as well when it reports
// channel counts.
void fillDevices(StreamStatus& s) {
  s.setMicBlob("usb-mic|in=2\nbuiltin\tBuilt-in Microphone\nusb-mic\tScarlett 2i2 USB\n");
  s.setOutBlob("usb-out|out=3\nbuiltin\tBuilt-in Speakers\nusb-out\tStudio Monitors\n");
}

// Handlers with empty bodies: input that reaches one leaves the model as the scene set it.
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

// Takes design coordinates as they are, unlike hover(), which has to convert them.
void click(RuvoStreamView& v, QPointF design) { v.mouseDownAt(design, design, false, nullptr); }

// The event goes through Qt's dispatch, which works in widget pixels, so the design point is
// scaled by the view's real size. In a view twice kWidth wide, a design x of 40 becomes 80.
void hover(RuvoStreamView& v, QPointF design) {
  const QPointF w(design.x() * v.width() / RuvoStreamView::kWidth,
                  design.y() * v.height() / RuvoStreamView::kHeight);
  QMouseEvent e(QEvent::MouseMove, w, w, w, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&v, &e);
}

}  // namespace

// Each name needs a branch in makeScene, which does not reject a name it doesn't know. The order
// here is also the order in which panelshot writes its pictures.
std::vector<std::string> sceneNames() {
  return {"signedout", "offline", "live", "ab", "link", "signin", "menu", "outmenu", "chat"};
}

// An unknown name yields a model with only the local link set and no action.
Scene makeScene(const std::string& name) {
  auto s = std::make_shared<StreamStatus>();
  // A default for the scenes; "link" replaces it further down.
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
    // Three rows to agree with the listenerCount of 3 above; change them together.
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
  } else if (name == "signin") {
    // A remembered account whose last try failed: bullets, browser button and the error.
    s->connected = true;
    s->signIn = [](std::string, std::string) {};
    s->signInWithBrowser = [](bool) {};
    s->signOut = [] {};
    s->accountState = 0;
    s->savedEmail = "producer@studio-example.com";
    s->savedPassword = true;
    s->signInNote = "That email and password do not match.";
  } else if (name == "menu" || name == "outmenu") {
    s->connected = true;
    bindSlots(*s);
    fillDevices(*s);
    s->talkKnown = true;
    s->listenerCount = 3;
    s->setPeopleBlob("\n12:1\tAnna\n13:0\tBen\n15:0\tGuest\n");
    s->setOutBlob("usb-out|out=3\nbuiltin\tBuilt-in Speakers\nusb-out\tStudio Monitors\n");
    if (name == "menu") {
      // The listeners menu with its second row under the pointer.
      return Scene{name, s, [](RuvoStreamView& v) {
                     // Works only after a drawn pass has filled the hit rectangles, which
                     // renderScene provides. The menu's rectangle is read after the click, since
                     // the click is what opens it.
                     click(v, v.hits().people.center());
                     const QRectF m = v.inlineMenu().rect();
                     // 59 below the menu's top: 4 of padding, two rows of 22, then 11 to reach the
                     // middle of the next row.
                     hover(v, QPointF(m.left() + 40, m.top() + 4 + 22 + 11 + 22));
                   }};
    }
    return Scene{name, s, [](RuvoStreamView& v) {
                   click(v, v.hits().out.center());
                   const QRectF m = v.inlineMenu().rect();
                   // 4 + 88 + 11 = 103, the middle of the row after four rows of 22.
                   hover(v, QPointF(m.left() + 40, m.top() + 4 + 22 * 4 + 11));
                 }};
  } else if (name == "chat") {
    s->connected = true;
    bindSlots(*s);
    s->postChat = [](std::string) {};
    s->openChatWindow = [] {};
    s->accountState = 2;
    s->savedEmail = "producer@studio-example.com";
    s->signOut = [] {};
    s->talkKnown = true;
    s->listenerCount = 2;
    s->addChatLine(false, "Anna", "Sounds great! Can you push the vocal a little?");
    s->addChatLine(true, "", "Sure, one moment.");
    s->addChatLine(false, "Ben", StreamStatus::fileLine(1536, "/tmp/notes.txt", "notes.txt"));
    s->addChatLine(true, "", StreamStatus::fileLine(5242880, "/tmp/mix-v3.wav", "mix-v3.wav"));
    return Scene{name, s, [](RuvoStreamView& v) {
                   // A fixed design point rather than a hit rectangle, so it has to follow the
                   // layout if that moves.
                   click(v, QPointF(100, 487));
                   for (QChar c : QStringLiteral("Bridge next")) {
                     // The character travels in the event's text, with 0 as key code. No Return
                     // follows, so the words stay typed but unsent.
                     QKeyEvent e(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
                     QApplication::sendEvent(&v, &e);
                   }
                 }};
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
  // Scenes that get here have no action, and renderScene then skips the extra drawing pass.
  return Scene{name, s};
}

QImage renderScene(const Scene& scene, double scale) {
  // The clock lambda holds a reference to t, so t must outlive the view; declared first, it is
  // destroyed last. It runs from 1000 to 1001 in 30 steps.
  double t = 1000;
  RuvoStreamView::Options o;
  o.clock = [&t] { return t; };
  o.test = [](const std::string&) { return false; };
  o.launchApp = [](const std::string&) {};
  o.savedScale = [] { return std::optional<double>(); };
  // Four channels on the studio monitors: the output menu shows its pairs.
  o.channelCount = [](const std::string& id, bool) { return id == "usb-out" ? 4 : 2; };
  RuvoStreamView view(scene.model, o);
  view.setScale(scale);
  const bool sound = scene.name == "live" || scene.name == "ab";
  for (int i = 0; i < 30; ++i) {
    if (sound) {
      // A song-like level with one clipped peak early on, so the hold shows red.
      const float l = i == 3 ? 1.02f : 0.32f + 0.05f * float(std::sin(i * 0.7));
      // Left stays within 0.27 to 0.37 and right within 0.14 to 0.22. At i == 3 they jump to 1.02
      // and 0.6, so only the left passes 1.0. Levels are set before the tick so that this tick can
      // see them.
      scene.model->leftPeak = l;
      scene.model->rightPeak = i == 3 ? 0.6f : 0.18f + 0.04f * float(std::cos(i * 0.5));
      scene.model->micLevel = 0.2f;
      scene.model->voicesLevel = 0.05f;
    }
    view.tick();
    t += 1.0 / 30;
  }
  // No tick follows the action, so the final picture shows the panel straight after the input,
  // with the clock at 1001.
  if (scene.act) {
    QImage first(view.size(), QImage::Format_ARGB32_Premultiplied);
    view.render(&first);  // the hit rectangles of a drawn pass
    scene.act(view);
  }
  QImage img(view.size(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised memory, which would show through wherever the view paints
  // nothing or only partly covers.
  img.fill(Qt::black);
  view.render(&img);
  return img;
}

}  // namespace panelshot
