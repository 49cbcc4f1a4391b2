/*
 * Shows camera pictures as tiles in one lazily built window. Listener pictures arrive encoded
 * through listenerVideo and studio pictures through selfPreview; both end in showTile, which
 * creates a missing tile and replaces the picture of an existing one. The tile map is the shared
 * state: layoutVideo reads its keys, asks videolayout for rectangles and applies them to the
 * boxes. syncVideoWindow reconciles mute buttons and the own tile with state that changes
 * elsewhere, so it has to be called after such changes. Everything here works on widgets and
 * belongs on the GUI thread.
 */
#include "VideoWindow.h"

#include "RvLog.h"
#include "RvT.h"
#include "StreamServer.h"
#include "ViewState.h"
#include "WindowStyle.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>

namespace {

constexpr int kHintTag = 99;
const QColor kBackground = QColor::fromRgbF(0.055f, 0.055f, 0.055f);

// The window: resizing lays the tiles out again; closing only hides it.
class VideoPanel : public QWidget {
public:
    // The tool flag and the two focus settings together let the window appear without taking the
    // keyboard from the application in use.
    VideoPanel() : QWidget(nullptr, Qt::Tool | Qt::WindowDoesNotAcceptFocus) {
        setAttribute(Qt::WA_ShowWithoutActivating);
    }
    std::function<void()> onResize;
    std::function<void()> onClose;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (onResize) onResize();
    }
    void closeEvent(QCloseEvent* event) override {
        // Refusing the close and hiding instead keeps the widget and its tiles, so the raw
        // pointers to its children stay valid for the next opening.
        event->ignore();
        hide();
        if (onClose) onClose();
    }
};

// The area the tiles lie in; it fills the window.
class TileArea : public QWidget {
public:
    using QWidget::QWidget;
    std::function<void()> onResize;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (onResize) onResize();
    }
};

// The picture, scaled proportionally into a black rounded rectangle.
class TileImage : public QWidget {
public:
    using QWidget::QWidget;
    void setPicture(const QImage& picture) {
        picture_ = picture;
        update();
    }
    const QImage& picture() const { return picture_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 8, 8);
        p.setClipPath(clip);
        p.fillRect(rect(), Qt::black);
        if (picture_.isNull()) return;
        // The whole picture stays visible, with black bars where the proportions differ: 320 x 240
        // in a 200 x 100 tile becomes 133 x 100, centred.
        QSize fitted = picture_.size().scaled(size(), Qt::KeepAspectRatio);
        QRect target(QPoint(0, 0), fitted);
        target.moveCenter(rect().center());
        p.drawImage(target, picture_);
    }

private:
    QImage picture_;
};

// One tile's box: the picture inset 3 points, the name at the bottom left, the mute button
// pinned to the top right. A small tile of the call layout wears a thin light border and
// turns into the large one when clicked.
class TileBox : public QWidget {
public:
    explicit TileBox(QWidget* parent) : QWidget(parent) {}
    TileImage* image = nullptr;
    QLabel* label = nullptr;
    QPushButton* mute = nullptr;
    bool clickable = false;
    std::function<void(QWidget*)> onClick;

    // Depends on the current sizes of the box, label and button, so it must run again after any of
    // them changes. Children not yet created are skipped.
    void place() {
        if (image) image->setGeometry(rect().adjusted(3, 3, -3, -3));
        if (label) label->move(9, height() - 9 - label->height());
        if (mute) mute->move(width() - mute->width() - 8, 8);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        place();
    }
    void paintEvent(QPaintEvent*) override {
        if (!clickable) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(255, 255, 255, 89), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 10, 10);
    }
    // Accepting the press makes this box receive the matching release and keeps the press from
    // passing on to the parent widget.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Acts on release and only inside the box, so dragging off the tile cancels the click.
        if (clickable && onClick && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            onClick(this);
    }
};

// Rounds the edges rather than the width, so neighbouring cells share an edge without gap or
// overlap. Three cells over 100 pixels get edges 0, 33, 67 and 100, hence widths 33, 34 and 33.
QRect pixelRect(const videolayout::Rect& r) {
    const int left = qRound(r.x);
    const int top = qRound(r.y);
    return QRect(left, top, qRound(r.x + r.width) - left, qRound(r.y + r.height) - top);
}

}  // namespace

// The box is a plain pointer because its Qt parent, the tile area, owns it; erasing the map entry
// alone would leave the widget on screen. seen is the time of the last picture, in seconds from
// now().
struct VideoWindow::Tile {
    TileBox* box = nullptr;
    double seen = 0;
};

VideoWindow::VideoWindow(Deps deps) : deps_(std::move(deps)) {}

// Defined here because destroying the tile map needs the complete Tile type, which the header only
// declares.
VideoWindow::~VideoWindow() = default;

double VideoWindow::now() const {
    if (deps_.wallSeconds) return deps_.wallSeconds();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool VideoWindow::visible() const { return window_ && window_->isVisible(); }

void VideoWindow::showVideo() {
    // A missing server or an account state other than 2 ends in the notice, before any window is
    // built.
    if (!deps_.server || deps_.server->accountState.load() != 2) {
        if (deps_.flash) deps_.flash(RvT("Sign in to use video"), 4);
        return;
    }
    buildVideoPanel();
    layoutVideo();
    if (!deps_.testInstance) window_->show();  // shown without taking the focus
    syncVideoWindow();
}

void VideoWindow::buildVideoPanel() {
    // Callers run this freely before using the window; after the first call it does nothing.
    if (window_) return;
    auto panel = std::make_unique<VideoPanel>();
    panel->setWindowTitle(RvT("RuvoStream · Video"));
    windowstyle::makeDark(panel.get(), kBackground);
    panel->setMinimumSize(200, 150);
    panel->resize(360, 270);
    // The top right of the primary screen's free area: the window's bottom edge 300 points
    // below the area's top, 380 points in from its right edge.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect free = screen->availableGeometry();
        // Places the window 30 pixels below the top of the free area (300 minus its height of
        // 270).
        panel->move(free.x() + free.width() - 380, free.y() + 300 - 270);
    }
    autosave_ = new windowstyle::FrameAutosave(panel.get(), deps_.settings, "RuvoStreamVideo");
    // Comes after the default size and position, so that a restored frame takes precedence over
    // them.
    autosave_->restore();

    auto* area = new TileArea(panel.get());
    area->setGeometry(panel->rect());
    area_ = area;
    // The callback dereferences window_, so it must not run before the panel is moved into window_
    // at the end of this method.
    panel->onResize = [this] {
        area_->setGeometry(window_->rect());
        layoutVideo();
    };
    area->onResize = [this] { layoutVideo(); };
    panel->onClose = [this] {
        // Waits for the next turn of the event loop, after the close event has finished. With the
        // window as context, the call is dropped if the window is destroyed first.
        QTimer::singleShot(0, window_.get(), [this] { syncVideoWindow(); });
    };

    hint_ = new QLabel(area);
    hint_->setObjectName(QString::number(kHintTag));
    hint_->setTextFormat(Qt::PlainText);
    hint_->setAlignment(Qt::AlignCenter);
    hint_->setWordWrap(true);
    hint_->setFont(windowstyle::uiFont(12));
    hint_->setStyleSheet("color: rgba(140,140,140,255); background: transparent;");
    hint_->setText(RvT("Nobody is on camera yet.\nListeners switch theirs on with the Camera button on their page."));
    hint_->hide();

    window_ = std::move(panel);
    // Enlarges a frame that came back narrower than 300; the default width of 360 passes
    // unchanged.
    if (window_->width() < 300) window_->resize(380, 280);
    window_->setMinimumSize(240, 160);
}

void VideoWindow::layoutVideo() {
    if (!window_ || !area_) return;
    std::vector<int> ids;
    for (const auto& entry : tiles_) ids.push_back(entry.first);
    const videolayout::Result placed = videolayout::layout(ids, main_, area_->width(), area_->height());
    // The layout may have replaced a large tile that has gone, or cleared the choice for the grid,
    // so its answer becomes the input of the next pass.
    main_ = placed.main;

    if (placed.hint) {
        hint_->setGeometry(pixelRect(*placed.hint));
        hint_->show();
        hint_->raise();
        return;
    }
    hint_->hide();
    for (const videolayout::Place& place : placed.places) {
        // The ids came from this same map just above, so at() finds each one.
        TileBox* box = tiles_.at(place.id)->box;
        box->setGeometry(pixelRect(place.rect));
        box->clickable = place.clickable;
        box->update();
        box->show();
        // Later places lie above earlier ones: the thumbnails above the large tile.
        box->raise();
    }
}

void VideoWindow::syncVideoWindow() {
    if (!window_) return;
    // A mute set elsewhere (the status menu, the panel, the plug-in) shows on its tile.
    for (const auto& [id, tile] : tiles_) {
        QPushButton* button = tile->box->mute;
        // The own tile has no mute button.
        if (!button) continue;
        const bool isMuted = muted(id);
        // The button's property holds the state last painted, so the style and size are redone
        // only on a difference.
        if (button->property("muted").toBool() != isMuted) paintMute(button, isMuted);
    }
    if (!deps_.sharers.screenMode) return;
    const bool camera = deps_.sharers.cameraOn();
    // The camera keeps running for the own tile even when no listener watches it.
    if (deps_.sharers.cameraPreviewWanted) deps_.sharers.cameraPreviewWanted->store(camera);
    // An absent picture is the removal signal, so the own tile leaves the same way as a
    // listener's. This stands after the loop above because it erases from the map being walked
    // there.
    if (!camera && tiles_.count(kOwnTile)) listenerVideo(kOwnTile, QString(), std::nullopt);
}

void VideoWindow::listenerVideo(int32_t id, const QString& name, const std::optional<QByteArray>& data) {
    if (data) {
        QImage picture;
        // An undecodable or too narrow picture is dropped. The tile keeps its old picture and its
        // old seen time, so a run of such pictures lets it count as silent.
        if (!picture.loadFromData(*data) || picture.width() < kMinPictureWidth) return;
        showTile(id, name, picture);
        return;
    }
    if (!tiles_.count(id)) return;
    removeTile(id);
    layoutVideo();
    // The last tile takes the window with it, except while the studio camera is on, since its next
    // picture needs a visible window to bring back the own tile.
    if (tiles_.empty() && visible() && !deps_.sharers.cameraOn()) window_->hide();
}

void VideoWindow::removeTile(int32_t id) {
    auto it = tiles_.find(id);
    if (it == tiles_.end()) return;
    // Deleting the box also deletes its image, label and button and detaches it from the area.
    // Callers must lay out again afterwards.
    delete it->second->box;
    tiles_.erase(it);
}

void VideoWindow::showTile(int32_t id, const QString& name, const QImage& image) {
    // The new box below needs the area as its parent, so the window has to exist even if it stays
    // hidden.
    buildVideoPanel();
    auto it = tiles_.find(id);
    if (it == tiles_.end()) {
        auto tile = std::make_unique<Tile>();
        auto* box = new TileBox(area_);
        box->resize(100, 100);
        box->onClick = [this](QWidget* clicked) { flipVideo(clicked); };
        box->image = new TileImage(box);
        box->label = new QLabel(box);
        box->label->setTextFormat(Qt::PlainText);  // a listener's name is never markup
        box->label->setFont(windowstyle::uiFont(11, QFont::DemiBold));
        box->label->setStyleSheet("color: white; background: rgba(0,0,0,140); padding: 1px 4px;");
        // Listener ids start at 0; the own tile is -1 and gets no mute button.
        if (id >= 0) {
            auto* mute = new QPushButton(box);
            mute->setProperty("listener", id);
            mute->setFont(windowstyle::uiFont(11, QFont::DemiBold));
            mute->setFocusPolicy(Qt::NoFocus);
            // The button is also the connection's context, so the connection ends when the tile is
            // removed.
            QObject::connect(mute, &QPushButton::clicked, mute, [this, mute] { toggleListenerMute(mute); });
            paintMute(mute, muted(id));
            box->mute = mute;
        }
        box->place();
        tile->box = box;
        // The tile must be in the map before the layout runs, because the layout places only what
        // the map holds.
        it = tiles_.emplace(id, std::move(tile)).first;
        layoutVideo();
        // Only a listener's first picture opens the window. Later pictures find the tile present,
        // so a window the user closed stays closed until another listener appears.
        if (id >= 0 && !visible() && !deps_.testInstance) {
            window_->show();
            syncVideoWindow();
            it = tiles_.find(id);
            if (it == tiles_.end()) return;  // the sync took it away again
        }
    }
    TileBox* box = it->second->box;
    box->image->setPicture(image);
    if (box->label->text() != name) {
        box->label->setText(name);
        box->label->adjustSize();
        // A new name changes the label's size, and its position is measured from the bottom edge,
        // so it is placed again.
        box->place();
    }
    it->second->seen = now();
}

void VideoWindow::selfPreview(const QImage& image) {
    // Logs the first three pictures only, whether or not they are shown, since camera pictures
    // keep coming.
    if (previewsLogged_ < 3) {
        ++previewsLogged_;
        char line[160];
        std::snprintf(line, sizeof line, "video: own camera picture %.0fx%.0f, window %s", double(image.width()),
                      double(image.height()), visible() ? "open" : "closed");
        if (deps_.log) deps_.log(line);
        else RvLog(line);
    }
    // A picture arriving late, after the camera went off, must not bring back the tile that the
    // sync removed.
    if (visible() && deps_.sharers.cameraOn()) showTile(kOwnTile, RvT("You"), image);
}

void VideoWindow::hideWindow() {
    if (visible()) window_->hide();
}

void VideoWindow::flipVideo(QWidget* clicked) {
    // Finds the id by comparing boxes; a widget that matches no tile leaves the choice as it was.
    // The layout then confirms or replaces the choice.
    for (const auto& [id, tile] : tiles_)
        if (tile->box == clicked) main_ = id;
    layoutVideo();
}

void VideoWindow::paintMute(QPushButton* button, bool isMuted) {
    // Records what is painted, for syncVideoWindow to compare with the real state.
    button->setProperty("muted", isMuted);
    button->setText(isMuted ? RvT("Muted") : RvT("Mute"));
    button->setToolTip(isMuted ? RvT("This person's mic is muted. Click to let them talk again.")
                               : RvT("Mute this person's mic"));
    button->setStyleSheet(isMuted ? "QPushButton { color: white; background: rgb(200,40,40); border-radius: 4px;"
                                    " padding: 2px 3px; }"
                                  : "QPushButton { color: white; background: rgba(255,255,255,40);"
                                    " border-radius: 4px; padding: 2px 3px; }");
    // The two texts differ in width, so the button is measured again, widened by 6 and pinned once
    // more to the box's right edge.
    button->adjustSize();
    button->resize(button->width() + 6, button->height());
    if (auto* box = dynamic_cast<TileBox*>(button->parentWidget())) box->place();
}

void VideoWindow::toggleListenerMute(QPushButton* button) {
    const int32_t id = button->property("listener").toInt();
    // Starts from the current mute state rather than the button's look, which may lag behind a
    // change made elsewhere.
    const bool next = !muted(id);
    if (deps_.setListenerMuted) deps_.setListenerMuted(id, next);
    else if (deps_.server) deps_.server->setListenerMuted(id, next);
    // Painted at once for a prompt response; a later sync repaints it if the state turns out
    // different.
    paintMute(button, next);
}

bool VideoWindow::muted(int32_t id) const {
    if (deps_.listenerMuted) return deps_.listenerMuted(id);
    if (!deps_.server) return false;
    // The people list carries each listener's mute as "<id>:<1 muted|0>".
    const std::string key = std::to_string(id) + ":1";
    for (const StreamStatus::Mic& person : deps_.server->people())
        if (person.id == key) return true;
    return false;
}

std::vector<int32_t> VideoWindow::tileIds() const {
    std::vector<int32_t> ids;
    for (const auto& entry : tiles_) ids.push_back(entry.first);
    return ids;
}

QWidget* VideoWindow::tileBox(int32_t id) const {
    auto it = tiles_.find(id);
    return it == tiles_.end() ? nullptr : it->second->box;
}

QPushButton* VideoWindow::muteButton(int32_t id) const {
    auto it = tiles_.find(id);
    return it == tiles_.end() ? nullptr : it->second->box->mute;
}

QString VideoWindow::tileName(int32_t id) const {
    auto it = tiles_.find(id);
    return it == tiles_.end() ? QString() : it->second->box->label->text();
}

std::vector<int32_t> VideoWindow::silentTiles(double at) const {
    std::vector<int32_t> out;
    for (const auto& [id, tile] : tiles_)
        if (at - tile->seen > kSilentSeconds) out.push_back(id);
    return out;
}

QImage VideoWindow::samplePicture(const QColor& top) {
    QImage picture(320, 240, QImage::Format_RGB32);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fade(0, 0, 0, 240);
    fade.setColorAt(0, top);
    fade.setColorAt(1, Qt::black);
    p.fillRect(picture.rect(), fade);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(225, 225, 230));
    p.drawEllipse(QPointF(160, 100), 34, 40);                 // head
    p.drawRoundedRect(QRectF(90, 150, 140, 110), 50, 50);     // shoulders
    return picture;
}

bool VideoWindow::writeSnapshot(const QString& path) {
    buildVideoPanel();
    // With the own tile and two listeners this produces the call layout; if no tile was chosen
    // before, 11 is the large one and the own tile sits at the bottom right.
    showTile(kOwnTile, RvT("You"), samplePicture(QColor(110, 110, 116)));
    showTile(11, QStringLiteral("Maya"), samplePicture(QColor(0, 128, 128)));
    showTile(12, QStringLiteral("Jonas"), samplePicture(QColor(110, 60, 160)));
    layoutVideo();
    autosave_->clear();
    window_->move(-4000, -4000);
    window_->show();
    const QImage shot = window_->grab().toImage();
    // False when the grab is empty or the file cannot be written.
    return !shot.isNull() && shot.save(path, "PNG");
}

bool runVideoSnapshot(VideoWindow& video, ViewState& view, const QString& path) {
    video.buildVideoPanel();
    // Comes before the tiles: showing a listener's tile can run syncVideoWindow, which removes the
    // own tile while the camera counts as off.
    view.applyViewState(ViewState::kCameraBit, false);
    return video.writeSnapshot(path);
}

QImage imageFromBgra(int width, int height, const uint8_t* pixels) {
    if (width <= 0 || height <= 0 || !pixels) return QImage();
    // B, G, R, A bytes are a little-endian 0xAARRGGBB; the alpha is left out.
    return QImage(pixels, width, height, width * 4, QImage::Format_RGB32).copy();
}
