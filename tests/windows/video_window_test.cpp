#include "WindowsRig.h"

#include <QBuffer>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

QByteArray jpeg(int width, int height, QColor colour = QColor(30, 160, 90)) {
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPG");
    return bytes;
}

QRect expected(const videolayout::Rect& r) {
    return QRect(qRound(r.x), qRound(r.y), qRound(r.x + r.width) - qRound(r.x), qRound(r.y + r.height) - qRound(r.y));
}

void click(QWidget* w) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    const QPointF global = w->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
}

// Is the colour near the expected one (JPEG and scaling blur it a little)?
bool near(QRgb got, QColor want, int slack = 40) {
    return std::abs(qRed(got) - want.red()) <= slack && std::abs(qGreen(got) - want.green()) <= slack &&
           std::abs(qBlue(got) - want.blue()) <= slack;
}

}  // namespace

TEST(VideoWindow, TinyOrBrokenPicturesAddNoTile) {
    WindowsRig rig;
    rig.video->listenerVideo(3, "Ana", jpeg(6, 6));
    rig.video->listenerVideo(4, "Bo", QByteArray("not a picture"));
    EXPECT_TRUE(rig.video->tileIds().empty());
    EXPECT_FALSE(rig.video->visible());
    rig.video->listenerVideo(5, "Cy", jpeg(8, 6));
    EXPECT_EQ(rig.video->tileIds(), std::vector<int32_t>{5});
    EXPECT_TRUE(rig.video->visible()) << "a listener's first picture opens the window";
}

// The last listener turning the camera off hides the window, unless the studio camera is on.
TEST(VideoWindow, WindowHidesAfterTheLastTile) {
    for (bool studioCamera : {false, true}) {
        WindowsRig rig;
        if (studioCamera) rig.cameraMode = 3;
        rig.video->listenerVideo(3, "Ana", jpeg(64, 48));
        rig.video->listenerVideo(4, "Bo", jpeg(64, 48));
        rig.video->listenerVideo(3, "", std::nullopt);
        EXPECT_TRUE(rig.video->visible()) << "one tile left";
        rig.video->listenerVideo(4, "", std::nullopt);
        EXPECT_EQ(rig.video->visible(), studioCamera);
        EXPECT_TRUE(rig.video->tileIds().empty());
        EXPECT_FALSE(rig.video->hint()->isHidden()) << "the empty window shows the hint";
        EXPECT_TRUE(rig.video->hint()->text().contains('\n'));
        if (studioCamera) {
            const QImage shot = rig.video->window()->grab().toImage();
            ASSERT_TRUE(shot.save(QString::fromStdString(artefactPath("video-empty.png"))));
        }
    }
}

// Own camera and one listener: the listener fills the window, the own tile sits small at
// the bottom right; clicking the small one swaps them.
TEST(VideoWindow, CallLayoutInTheWindowAndFlip) {
    WindowsRig rig;
    rig.view->applyViewState(4, true);
    ASSERT_TRUE(rig.video->visible());
    rig.video->selfPreview(VideoWindow::samplePicture(Qt::gray));
    rig.video->listenerVideo(7, "Ana", jpeg(64, 48));
    QWidget* area = rig.video->area();
    QWidget* own = rig.video->tileBox(-1);
    QWidget* ana = rig.video->tileBox(7);
    ASSERT_TRUE(own && ana);
    EXPECT_EQ(rig.video->mainTile(), 7);
    auto placed = videolayout::layout({-1, 7}, 7, area->width(), area->height());
    EXPECT_EQ(ana->geometry(), expected(placed.places[0].rect));
    EXPECT_EQ(own->geometry(), expected(placed.places[1].rect));
    EXPECT_EQ(own->geometry().right(), area->width() - 13);
    EXPECT_EQ(own->geometry().bottom(), area->height() - 13);
    EXPECT_EQ(rig.video->muteButton(-1), nullptr) << "no mute button on the own tile";
    EXPECT_EQ(rig.video->tileName(-1), "You");

    click(own);
    EXPECT_EQ(rig.video->mainTile(), -1);
    placed = videolayout::layout({-1, 7}, -1, area->width(), area->height());
    EXPECT_EQ(own->geometry(), expected(placed.places[0].rect));
    EXPECT_EQ(ana->geometry(), expected(placed.places[1].rect));
    click(own);  // the large tile is not clickable
    EXPECT_EQ(rig.video->mainTile(), -1);

    // The studio camera off: the own tile goes and the listener fills the window.
    rig.view->applyViewState(0, false);
    EXPECT_EQ(rig.video->tileIds(), std::vector<int32_t>{7});
    EXPECT_FALSE(rig.previewWanted);
    EXPECT_EQ(ana->geometry(), area->rect());
}

TEST(VideoWindow, OwnPreviewLogsItsFirstPicturesAndNeedsTheOpenWindow) {
    WindowsRig rig;
    rig.cameraMode = 3;
    rig.video->selfPreview(VideoWindow::samplePicture(Qt::gray));
    EXPECT_TRUE(rig.video->tileIds().empty()) << "the own tile does not open the window";
    for (int i = 0; i < 4; ++i) rig.video->selfPreview(VideoWindow::samplePicture(Qt::gray));
    ASSERT_EQ(rig.logs.size(), 3u);
    EXPECT_EQ(rig.logs[0], "video: own camera picture 320x240, window closed");
}

TEST(VideoWindow, MuteButtonAndLiteralNames) {
    WindowsRig rig;
    rig.mutes[9] = true;
    rig.video->listenerVideo(9, "<b>x</b>", jpeg(32, 24));
    QPushButton* mute = rig.video->muteButton(9);
    ASSERT_NE(mute, nullptr);
    EXPECT_EQ(mute->text(), "Muted") << "made with the listener's current state";
    mute->click();
    EXPECT_FALSE(rig.mutes[9]);
    EXPECT_EQ(mute->text(), "Mute");
    EXPECT_EQ(mute->toolTip(), "Mute this person's mic");
    mute->click();
    EXPECT_TRUE(rig.mutes[9]);

    // A mute set elsewhere (the menu) shows on the tile once the window is brought up to date.
    rig.mutes[9] = false;
    rig.video->syncVideoWindow();
    EXPECT_EQ(mute->text(), "Mute");
    rig.mutes[9] = true;
    rig.video->syncVideoWindow();
    EXPECT_EQ(mute->text(), "Muted");

    auto* label = rig.video->tileBox(9)->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "<b>x</b>");
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST(VideoWindow, SilentTilesAfterFiveSeconds) {
    WindowsRig rig;
    rig.video->listenerVideo(1, "A", jpeg(16, 16));
    rig.wall += 3;
    rig.video->listenerVideo(2, "B", jpeg(16, 16));
    EXPECT_EQ(rig.video->silentTiles(rig.wall + 2.5), std::vector<int32_t>{1});
}

// The launch's snapshot: three sample tiles in the call layout, written as PNG. Probes at
// the computed rectangles find each tile's own colours.
TEST(VideoWindow, SnapshotShowsTheTilesWhereTheLayoutPutsThem) {
    WindowsRig rig;
    const std::string path = artefactPath("video-snapshot.png");
    std::remove(path.c_str());
    ASSERT_TRUE(runVideoSnapshot(*rig.video, *rig.view, QString::fromStdString(path)));
    EXPECT_EQ(rig.view->viewState(), 4);
    EXPECT_FALSE(rig.server.viewAnnounceDue()) << "applied without announcing";

    QImage shot(QString::fromStdString(path));
    ASSERT_FALSE(shot.isNull());
    QWidget* area = rig.video->area();
    ASSERT_EQ(shot.size(), area->size() * shot.devicePixelRatio());
    const auto placed = videolayout::layout({-1, 11, 12}, std::nullopt, area->width(), area->height());
    ASSERT_EQ(placed.places.size(), 3u);
    const QColor tops[] = {QColor(0, 128, 128), QColor(110, 110, 116), QColor(110, 60, 160)};
    const int ids[] = {11, -1, 12};
    for (int i = 0; i < 3; ++i) {
        const auto& place = placed.places[i];
        EXPECT_EQ(place.id, ids[i]);
        const QRect r = expected(place.rect);
        // The picture is fitted inside the tile (4:3 into the tile's shape): probe on the
        // middle column, near the picture's top (its gradient colour) and at its centre
        // (the silhouette's light face).
        const double scale = std::min((r.width() - 6) / 320.0, (r.height() - 6) / 240.0);
        const int pictureTop = r.center().y() - int(120 * scale);
        const QRgb top = shot.pixel(r.center().x() - int(120 * scale), pictureTop + int(6 * scale));
        EXPECT_TRUE(near(top, tops[i])) << "tile " << ids[i] << " top " << qRed(top) << "," << qGreen(top) << ","
                                        << qBlue(top);
        const QRgb face = shot.pixel(r.center().x(), pictureTop + int(100 * scale));
        EXPECT_TRUE(near(face, QColor(225, 225, 230))) << "tile " << ids[i];
    }
    // Outside every tile: the window's background.
    const QRgb corner = shot.pixel(2, shot.height() - 2);
    EXPECT_TRUE(near(corner, QColor(14, 14, 14), 20) || near(corner, Qt::black, 20));
}
