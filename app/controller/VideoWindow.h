// The video window: the listeners' cameras and the studio's own camera as tiles, a mute
// button on each listener's tile. A small tool window that never takes the focus; made on
// first need and kept when closed.
#pragma once

#include "PictureSharers.h"
#include "VideoLayout.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QWidget;
class StreamServer;
namespace rv {
class Settings;
}
namespace windowstyle {
class FrameAutosave;
}

class VideoWindow {
public:
    static constexpr int kOwnTile = videolayout::kOwnTile;
    static constexpr int kMinPictureWidth = 8;
    static constexpr double kSilentSeconds = 5;

    struct Deps {
        StreamServer* server = nullptr;  // the account state and the listeners' mutes
        PictureSharers sharers;
        bool testInstance = false;
        rv::Settings* settings = nullptr;  // the window's frame ("RuvoStreamVideo")
        std::function<void(const QString&, double)> flash;
        std::function<void(const std::string&)> log;  // empty: RvLog
        std::function<double()> wallSeconds;          // empty: the system clock
        // Whether a listener is muted, and muting one; empty: the server's.
        std::function<bool(int32_t)> listenerMuted;
        std::function<void(int32_t, bool)> setListenerMuted;
    };

    explicit VideoWindow(Deps deps);
    ~VideoWindow();
    VideoWindow(const VideoWindow&) = delete;
    VideoWindow& operator=(const VideoWindow&) = delete;

    void showVideo();
    void buildVideoPanel();
    void layoutVideo();
    // Brings the window up to date: the tiles' mute buttons with the listeners' mutes, the
    // camera preview with the camera sharer.
    void syncVideoWindow();
    // A listener's camera picture (JPEG), or none when the listener's camera went away.
    void listenerVideo(int32_t id, const QString& name, const std::optional<QByteArray>& data);
    void showTile(int32_t id, const QString& name, const QImage& image);
    // Each picture of the studio camera.
    void selfPreview(const QImage& image);
    void hideWindow();

    bool visible() const;
    QWidget* window() const { return window_.get(); }
    QWidget* area() const { return area_; }
    std::vector<int32_t> tileIds() const;
    std::optional<int32_t> mainTile() const { return main_; }
    // The tile's box and its mute button (none for the own tile), for the session watch
    // and tests.
    QWidget* tileBox(int32_t id) const;
    QPushButton* muteButton(int32_t id) const;
    QString tileName(int32_t id) const;
    // Tiles whose last picture is older than kSilentSeconds (the session watch removes them).
    std::vector<int32_t> silentTiles(double now) const;
    QLabel* hint() const { return hint_; }

    // The launch's RUVOSTREAM_VIDEO_SNAPSHOT picture of the window with three sample tiles,
    // written as PNG. The caller applies view state 4 first and ends the process after.
    bool writeSnapshot(const QString& path);
    // A generated 320 x 240 camera picture: a vertical gradient from the colour to black
    // with a light head-and-shoulders silhouette.
    static QImage samplePicture(const QColor& top);

private:
    struct Tile;
    void flipVideo(QWidget* clicked);
    void toggleListenerMute(QPushButton* button);
    void paintMute(QPushButton* button, bool muted);
    void removeTile(int32_t id);
    bool muted(int32_t id) const;
    double now() const;

    Deps deps_;
    std::unique_ptr<QWidget> window_;
    QWidget* area_ = nullptr;
    QLabel* hint_ = nullptr;
    windowstyle::FrameAutosave* autosave_ = nullptr;
    std::map<int32_t, std::unique_ptr<Tile>> tiles_;
    std::optional<int32_t> main_;
    int previewsLogged_ = 0;
};

// A camera picture in the capture layers' BGRA layout as an image (alpha ignored).
QImage imageFromBgra(int width, int height, const uint8_t* pixels);

class ViewState;
// RUVOSTREAM_VIDEO_SNAPSHOT: builds the window, applies view state 4 (the studio camera)
// without announcing it, shows three sample tiles and writes the window as PNG to path.
bool runVideoSnapshot(VideoWindow& video, ViewState& view, const QString& path);
