// rv-pluginhost: hosts the studio panel the way the DAW plug-in does: an ingest client
// (its own copy of the model) connects to the app on loopback and the panel is its editor.
//
//   rv-pluginhost [--port N] [--tone HZ]
//
// The ingest port is 9419 plus RUVOSTREAM_PORT_OFFSET unless --port. Standard input takes
// one command per line, for tests; each answer is one line on standard output:
//   status                 "status connected C listeners N locked L pill <pill text>"
//   click X Y | click NAME a click at a design point or on a drawn rectangle (people, talk,
//                          file, view, cams, out, mic, share, stop, pw, abA, abB, ref, signOut)
//   row TEXT               a click on the open menu's first row whose title contains TEXT
//   menu                   "menu <title>|<title>|..." of the open menu ("menu" when none)
//   people                 "people <id> <name>|..." of the model's people list
//   type TEXT | key return|escape|backspace
//   shot PATH              the panel as a PNG
//   quit
#include "PanelReadouts.h"
#include "RuvoStreamView.h"
#include "StreamClient.h"

#include <QApplication>
#include <QKeyEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::optional<QRectF> namedRect(const RuvoStreamView::HitRects& h, const std::string& name) {
  const std::map<std::string, QRectF> rects = {
      {"people", h.people}, {"talk", h.talk}, {"file", h.file},   {"view", h.view},
      {"cams", h.cams},     {"out", h.out},   {"mic", h.mic},     {"share", h.share},
      {"stop", h.stop},     {"pw", h.pw},     {"abA", h.abA},     {"abB", h.abB},
      {"ref", h.ref},       {"signOut", h.signOut}, {"srcAB", h.srcAB}, {"src", h.src}};
  const auto it = rects.find(name);
  if (it == rects.end() || it->second.isEmpty()) return std::nullopt;
  return it->second;
}

void sendKey(QWidget* w, int key, const QString& text) {
  QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(w, &e);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("rv-pluginhost"));
  int port = 9419;
  if (const char* off = std::getenv("RUVOSTREAM_PORT_OFFSET")) port += std::atoi(off);
  double toneHz = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--tone")) toneHz = std::atof(argv[i + 1]);
  }

  auto client = std::make_shared<StreamClient>();
  client->ingestPort = port;
  client->start();

  // The DAW's audio thread: chunks of silence or a quiet tone, paced by a timer.
  uint64_t frame = 0;
  QTimer audio;
  QObject::connect(&audio, &QTimer::timeout, [&] {
    const double rate = client->sampleRate.load() > 0 ? client->sampleRate.load() : 48000;
    float l[StreamClient::kChunkFrames], r[StreamClient::kChunkFrames];
    while (client->framesWritten() - client->framesSent() + StreamClient::kChunkFrames <
               StreamClient::kRingFrames / 4 &&
           double(frame) < rate * (double(audio.property("ticks").toULongLong()) * 0.02 + 0.1)) {
      for (uint32_t i = 0; i < StreamClient::kChunkFrames; ++i, ++frame) {
        l[i] = r[i] = toneHz > 0 ? float(0.2 * std::sin(2 * M_PI * toneHz * double(frame) / rate)) : 0.0f;
      }
      client->writeFrames(l, r, StreamClient::kChunkFrames);
    }
    audio.setProperty("ticks", audio.property("ticks").toULongLong() + 1);
  });
  audio.start(20);

  RuvoStreamView::Options options;
  options.launchApp = [](const std::string&) {};  // the test starts the app itself
  std::shared_ptr<StreamStatus> model = client;
  RuvoStreamView* view = RuvoStreamCreateView(model, options);
  QWidget window;
  window.setWindowTitle(QStringLiteral("RuvoStream (plug-in)"));
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(view);
  window.show();

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      input.setEnabled(false);
      QApplication::quit();
      return;
    }
    pending.append(buf, size_t(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      const size_t sp = line.find(' ');
      const std::string cmd = line.substr(0, sp);
      const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (cmd == "status") {
        say("status connected " + std::to_string(client->connected.load()) + " listeners " +
            std::to_string(client->listenerCount.load()) + " locked " + std::to_string(view->locked()) +
            " pill " + panel::pillText(client->connected.load(), client->listenerCount.load()).toStdString());
      } else if (cmd == "click") {
        QPointF at;
        if (const auto r = namedRect(view->hits(), arg)) {
          at = r->center();
        } else {
          double x = 0, y = 0;
          if (std::sscanf(arg.c_str(), "%lf %lf", &x, &y) != 2) {
            say("error no such place " + arg);
            continue;
          }
          at = QPointF(x, y);
        }
        view->mouseDownAt(at, at, false, nullptr);
        say("ok");
      } else if (cmd == "row") {
        const panel::InlineMenu& m = view->inlineMenu();
        double y = m.rect().top() + 4;
        bool done = false;
        for (int i = 0; i < m.rowCount() && !done; ++i) {
          if (!m.row(i).separator && m.row(i).title.contains(QString::fromStdString(arg))) {
            view->mouseDownAt(QPointF(m.rect().left() + 30, y + 11), {}, false, nullptr);
            done = true;
          }
          y += m.row(i).separator ? 9 : 22;
        }
        say(done ? "ok" : "error no such row " + arg);
      } else if (cmd == "menu") {
        const panel::InlineMenu& m = view->inlineMenu();
        std::string out = "menu";
        for (int i = 0; i < m.rowCount(); ++i)
          out += (i ? "|" : " ") + (m.row(i).separator ? std::string("-") : m.row(i).title.toStdString());
        say(out);
      } else if (cmd == "people") {
        std::string out = "people";
        bool first = true;
        for (const auto& p : client->people()) {
          out += (first ? " " : "|") + p.id + " " + p.name;
          first = false;
        }
        say(out);
      } else if (cmd == "type") {
        for (QChar c : QString::fromStdString(arg)) sendKey(view, 0, QString(c));
        say("ok");
      } else if (cmd == "key") {
        const int k = arg == "return" ? Qt::Key_Return : arg == "escape" ? Qt::Key_Escape : Qt::Key_Backspace;
        sendKey(view, k, arg == "return" ? QStringLiteral("\r") : QString());
        say("ok");
      } else if (cmd == "shot") {
        QImage img(view->size(), QImage::Format_ARGB32_Premultiplied);
        view->render(&img);
        say(img.save(QString::fromStdString(arg), "PNG") ? "ok" : "error cannot write");
      } else if (cmd == "quit") {
        QApplication::quit();
      } else {
        say("error unknown command " + cmd);
      }
    }
  });
  say("ready port " + std::to_string(port));
  const int rc = app.exec();
  client->stop();
  return rc;
}
