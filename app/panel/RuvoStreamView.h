// The studio panel: one hand-drawn view on a fixed 620 x 516 design, over whichever
// StreamStatus it is given (the stream server in the app, an ingest client's copy in the
// plug-in's editor). It ticks 30 times a second while shown.
#pragma once

#include "InlineMenu.h"
#include "PanelDraw.h"
#include "PanelQR.h"
#include "PanelReadouts.h"
#include "StreamStatus.h"

#include <QImage>
#include <QLineEdit>
#include <QTextLayout>
#include <QUrl>
#include <QPointer>
#include <QRegion>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

class RuvoStreamView : public QWidget {
  Q_OBJECT

 public:
  static constexpr double kWidth = 620;
  static constexpr double kHeight = 516;

  struct Options {
    std::function<double()> clock;                        // media time, s; empty: monotonic
    std::function<bool(const std::string&)> test;         // test markers; empty: RvTest
    std::function<void(const std::string&)> launchApp;    // the app's launcher; empty: default
    std::string webBase;                                  // empty: the build's
    std::function<std::optional<double>()> savedScale;    // empty: the user default
    std::function<void(double)> saveScale;                // empty: the user default
    // Channels of an output (input false) or input device; empty: PulseAudio's count.
    std::function<int(const std::string& id, bool input)> channelCount;
    std::function<void(const QUrl&)> openUrl;             // empty: the desktop's browser
    std::function<void()> beep;                           // empty: the system beep
    // Files to send: hands the chosen paths to `done` (none on cancel); empty: a dialog.
    std::function<void(std::function<void(QStringList)> done)> pickFiles;
    // Shows a received file in the file manager; empty: D-Bus FileManager1, else its folder.
    std::function<void(const QString& path)> reveal;
    // The session password dialog: 0 cancel, 1 save (with the text), 2 remove.
    std::function<std::pair<int, QString>(bool passwordSet)> passwordDialog;
    std::string hostName;                                 // empty: this program's name
    std::string relayBase;                                // empty: the build's
  };

  // What the last tick asked to redraw.
  enum class Ask { None, Partial, Full };

  RuvoStreamView(std::shared_ptr<StreamStatus> s, Options options, QWidget* parent = nullptr);
  ~RuvoStreamView() override;

  void tick();
  // The frame is the scale times the design; the drawing scales uniformly with it.
  void setScale(double scale);
  double scale() const { return _scale; }

  // The design rectangle in widget pixels, rounded so that neighbouring rectangles abut.
  QRect toWidget(const QRectF& design) const;

  // Read by the tests and the snapshot tool.
  const panel::LevelMeter& meter(int ch) const { return _meters[size_t(ch)]; }
  const panel::QrMatrix& qr() const { return _qr; }
  const std::optional<std::string>& url() const { return _url; }
  const std::optional<std::string>& qrFor() const { return _qrFor; }
  int qrBuilds() const { return _qrBuilds; }
  bool locked() const { return _locked; }
  Ask lastAsk() const { return _lastAsk; }
  int launchTries() const { return _launchTries; }
  QRegion lastPaintRegion() const { return _dirty; }
  int rightColumnPasses() const { return _rightPasses; }
  QRect lastQrPixels() const { return _qrPixels; }
  panel::SymbolCache& symbolCache() { return _symCache; }
  const panel::InlineMenu& inlineMenu() const { return _menu; }
  bool chatActive() const { return _chatActive; }
  const QString& chatDraft() const { return _chatDraft; }
  double chatScrollY() const { return _chatScrollY; }
  double chatMaxScroll() const { return _chatMaxScroll; }
  struct ChatRun {
    enum Kind { Label, ListenerLabel, Text, FileName, FileDetail } kind;
    QString text;
  };
  struct ChatMsg {
    std::vector<ChatRun> runs;
    QString link;  // the first link it carries (a file path), empty for none
  };
  const std::vector<ChatMsg>& chatMsgs() const { return _chatMsgs; }
  const std::vector<std::pair<QRectF, QString>>& chatHits() const { return _chatHits; }
  QLineEdit* emailField() const { return _emailField; }
  QLineEdit* passField() const { return _passField; }
  bool passIsSaved() const { return _passIsSaved; }
  int abPending() const { return _abPending; }

  // The click at a design point (the pointer entries convert to design points first).
  void mouseDownAt(QPointF p, QPointF screen, bool doubleClick, QMouseEvent* e);
  void applyScale(double s);
  // The sign-in action of the two fields and the button; sender null for the button.
  void signIn(QLineEdit* sender);
  void sendChat();
  void pickFile();
  // Copies one file into the outbox off this thread and offers the copy.
  void sendFileAt(const QString& path);
  // Size texts of chat file lines.
  static QString sizeText(uint64_t bytes);
  // The share display and view mode that choosing a screen-menu item stores.
  static int32_t nextViewMode(int32_t mode, int tag, bool displayChanged);
  // The channel count of a device, 0 when unknown.
  static int channelCountFromPulse(const std::string& id, bool input);
  // The e-mail as the header shows it.
  static QString shortEmail(const QString& email);

  struct HitRects {
    QRectF talk, cams, view, file, people, share, stop, pw, mic, out, src;
    QRectF abA, abB, ref, srcAB;
    QRectF signOut, sign, browser, create;
  };
  const HitRects& hits() const { return _hit; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  bool event(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  double now() const;
  bool RvTest(const std::string& marker) const;
  void startTicking();
  void restartAfterMove();
  void launchHelper();
  void buildQR(const std::string& link);
  void askFull();
  void askPartial();

  // Drawing (in design points).
  void drawHeader(panel::PanelDraw& d, double* separatorX);
  void drawPill(panel::PanelDraw& d, double accountX, double separatorX);
  void drawBoard(panel::PanelDraw& d);
  void drawLevelColumn(panel::PanelDraw& d);
  void drawRightColumn(panel::PanelDraw& d);
  void drawPhonePanel(panel::PanelDraw& d);
  void drawLinkPanel(panel::PanelDraw& d);
  void drawTiles(panel::PanelDraw& d);
  void drawTestPattern(QPainter& p);
  // The parts other panel pieces draw: the account line, the sign-in screen, the A/B
  // panel, the chat and the drawn menus. Each is called at its place in the pass.
  double drawAccount(panel::PanelDraw& d);
  void drawSignIn(panel::PanelDraw& d);
  void drawABPanel(panel::PanelDraw& d);
  void drawChat(panel::PanelDraw& d);
  void drawInlineMenu(panel::PanelDraw& d);
  bool canResize() const;
  QPointF toDesign(QPointF widgetPoint) const;
  void openMenu(const std::vector<panel::MenuItem>& items, QPointF at);
  void headerMenu(QPointF at);
  void screenMenu(QPointF at);
  void deviceMenu(QPointF at, bool input);
  void listenersMenu(QPointF at);
  void refMenu(QPointF at);
  void pickView(const panel::MenuItem& item);
  void passwordDialog();
  void shareClick();
  bool abClick(QPointF p, QMouseEvent* e);
  bool signInClick(QPointF p);
  void chatLinkClick(const QString& path);
  void buildFields();
  void placeFields();
  void keepSignInInStep();
  void fieldEdited(QLineEdit* field);
  void refreshChat();
  bool chatOK() const;
  bool filesOK() const;
  void saveScale(double s);
  void openUrl(const QUrl& u);
  void beep();
  std::string hostName() const;

  std::shared_ptr<StreamStatus> _s;
  Options _opt;
  std::array<panel::LevelMeter, 2> _meters;
  std::optional<std::string> _url;
  double _urlT = -10;
  std::optional<std::string> _qrFor;
  panel::QrMatrix _qr;
  int _qrBuilds = 0;
  bool _locked = false;
  QTimer* _timer = nullptr;
  panel::SymbolCache _symCache;
  unsigned _ticks = 0;
  double _lastDraw = 0;
  std::optional<double> _lastTickAt;
  int _launchTries = 0;
  uint32_t _chatSeen = std::numeric_limits<uint32_t>::max();
  bool _moveRedrawPending = false;
  bool _plainTest = false, _plainDrawTest = false;
  double _scale = 1;
  Ask _lastAsk = Ask::None;

  // Board state.
  std::array<double, 2> _talkLv{0, 0};
  QRegion _dirty;
  int _rightPasses = 0;
  QRect _qrPixels;
  double _copiedUntil = 0, _copyWhenLiveUntil = 0;
  HitRects _hit;
  QImage _logo;
  QString _version;
  QMetaObject::Connection _screenConn;

  // Menus, pointer and scale.
  panel::InlineMenu _menu;
  bool _resizing = false;
  QPointF _dragStart;
  double _dragStartScale = 1;
  // The source name slot's answer, asked by the tick: slots never run inside a paint.
  QString _sourceText;
  int _abPending = -1;
  double _abPendingAt = 0;

  // Sign-in screen.
  QLineEdit* _emailField = nullptr;
  QLineEdit* _passField = nullptr;
  bool _passIsSaved = false, _touched = false, _autoSignInTried = false, _wasLocked = false;

  // Chat.
  std::vector<ChatMsg> _chatMsgs;
  std::vector<std::pair<QRectF, QString>> _chatHits;
  QString _chatDraft;
  bool _chatActive = false;
  double _chatScrollY = 0, _chatMaxScroll = 0;
};

// A new view over the model, ticked once.
RuvoStreamView* RuvoStreamCreateView(std::shared_ptr<StreamStatus> s,
                                     RuvoStreamView::Options options = {});

// Appends "<time>  <what> took <ms> ms" to the panel's stall log.
void RvStall(const std::string& what, double seconds);
