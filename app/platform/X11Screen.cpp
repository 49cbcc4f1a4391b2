/*
 * Lists windows and displays, and builds pictures, over one X connection that open() checks before
 * the object exists. The three capture calls each set an X11ErrorTrap first, and the private
 * helpers count on it, because a window can go away between any two requests. Listing and display
 * grabs share propsOf() and its cache, which both also prune. Pixels flow from a window's named
 * pixmap through readArea() into the output image, with the cursor blended in last. The shared
 * memory segment outlives single reads: it grows when a larger area is asked for and is let go in
 * the destructor.
 */
#include "X11Screen.h"

#include "ProcessBinary.h"
#include "X11ErrorTrap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace {

// The window tree, bottom to top.
std::vector<Window> children(Display* d, Window w)
{
    // XQueryTree demands the root and parent as outputs, but only the child list is used. A failed
    // query and a window without children both give an empty vector, so callers need no separate
    // error path.
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(d, w, &root, &parent, &kids, &n) && kids)
        out.assign(kids, kids + n);
    if (kids)
        XFree(kids);
    return out;
}

}  // namespace

class X11Screen final : public ScreenCapture {
public:
    static std::unique_ptr<X11Screen> open(const char* displayName, std::string& error);
    ~X11Screen() override;
    X11Screen(const X11Screen&) = delete;
    X11Screen& operator=(const X11Screen&) = delete;

    bool shareableContent(ShareableContent& out, std::string& error) override;
    bool grab(const CaptureFilter& filter, const ScreenRect& source, bool cursor, BgraImage& out,
              std::string& error) override;
    long currentDesktop() override;

private:
    explicit X11Screen(Display* display);

    // What is remembered about one top-level window. The client is where title, types and states
    // are read; it equals the top-level when no frame was found. A pid of 0 means not known, and
    // such an entry is not cached. Layer 0 is an ordinary window.
    struct Props {
        Window client = 0;
        int pid = 0;
        bool desktop = false;  // a desktop background, never listed
        int layer = 0;
    };
    Props propsOf(Window top, bool overrideRedirect);
    Window clientOf(Window top);
    bool cardinal(Window w, Atom property, long& value);
    std::vector<Atom> atoms(Window w, Atom property);
    std::string title(Window w);
    void listDisplays(std::vector<ShareableDisplay>& out);
    // Copies the rectangle (x, y, w, h) of a drawable of the given depth into out at (dx, dy).
    bool readArea(Drawable d, int depth, int x, int y, int w, int h, BgraImage& out, int dx, int dy);
    bool ensureShm(size_t bytes);
    void dropShm();
    void drawCursor(BgraImage& out, double originX, double originY);

    Display* display_;
    Window root_;
    bool xfixes_ = false;
    bool randr_ = false;
    // Starts as whether the server has the extension and turns false for good after the first
    // failed set-up, so later reads go straight to XGetImage instead of trying again for each
    // window.
    bool shm_ = false;
    XShmSegmentInfo shmInfo_{};
    // Non-zero exactly while a segment is attached on both sides; ensureShm() and dropShm() test
    // this rather than shmInfo_.
    size_t shmBytes_ = 0;
    Atom wmState_, netWmPid_, netWmName_, utf8String_, netWmType_, netWmState_, netCurrentDesktop_;
    Atom typeDesktop_, typeDock_, typeUtility_, typeToolbar_, stateAbove_;
    std::unordered_map<Window, Props> props_;  // per top-level window, kept while it lives
};

std::unique_ptr<ScreenCapture> openX11Screen(const char* displayName, std::string& error)
{
    return X11Screen::open(displayName, error);
}

std::unique_ptr<X11Screen> X11Screen::open(const char* displayName, std::string& error)
{
    Display* d = XOpenDisplay(displayName);
    if (!d) {
        error = "cannot open the X display";
        return nullptr;
    }
    // Composite 0.2 is the first version with XCompositeNameWindowPixmap, on which grab() depends.
    // Version 0.1 is turned down here and 0.2 or 1.0 passes. The connection has no owner yet, so
    // each failing path closes it by hand.
    int event = 0, err = 0, major = 0, minor = 0;
    if (!XCompositeQueryExtension(d, &event, &err) || !XCompositeQueryVersion(d, &major, &minor) ||
        (major == 0 && minor < 2)) {
        XCloseDisplay(d);
        error = "the X server lacks Composite 0.2";
        return nullptr;
    }
    return std::unique_ptr<X11Screen>(new X11Screen(d));
}

X11Screen::X11Screen(Display* display) : display_(display), root_(DefaultRootWindow(display))
{
    // Every top-level window keeps its pixels off screen as well (the server still shows
    // them as usual), so covered windows can be read whole.
    {
        // The trap keeps a refused redirection from ending the process. The result of ok() is
        // dropped on purpose of control flow: the call waits for the server's answer while the
        // trap is still in scope, and construction goes on either way.
        X11ErrorTrap trap(display_);
        XCompositeRedirectSubwindows(display_, root_, CompositeRedirectAutomatic);
        trap.ok();
    }
    int event = 0, err = 0;
    xfixes_ = XFixesQueryExtension(display_, &event, &err);
    randr_ = XRRQueryExtension(display_, &event, &err);
    shm_ = XShmQueryExtension(display_);
    // False asks the server to create a name it does not have yet, so a missing atom does not come
    // back as None and the comparisons in propsOf() stay meaningful.
    const auto atom = [&](const char* name) { return XInternAtom(display_, name, False); };
    wmState_ = atom("WM_STATE");
    netWmPid_ = atom("_NET_WM_PID");
    netWmName_ = atom("_NET_WM_NAME");
    utf8String_ = atom("UTF8_STRING");
    netWmType_ = atom("_NET_WM_WINDOW_TYPE");
    netWmState_ = atom("_NET_WM_STATE");
    netCurrentDesktop_ = atom("_NET_CURRENT_DESKTOP");
    typeDesktop_ = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    typeDock_ = atom("_NET_WM_WINDOW_TYPE_DOCK");
    typeUtility_ = atom("_NET_WM_WINDOW_TYPE_UTILITY");
    typeToolbar_ = atom("_NET_WM_WINDOW_TYPE_TOOLBAR");
    stateAbove_ = atom("_NET_WM_STATE_ABOVE");
}

X11Screen::~X11Screen()
{
    // The segment has to go first, since detaching it from the server needs the connection.
    dropShm();
    XCloseDisplay(display_);
}

// Reads a single number and leaves value untouched on failure; currentDesktop() relies on that to
// keep its -1. A property of another type comes back with a count of 0 and is refused by the count
// test.
bool X11Screen::cardinal(Window w, Atom property, long& value)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool got = XGetWindowProperty(display_, w, property, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                        &after, &data) == Success &&
                     data && format == 32 && count == 1;
    // Xlib hands out format 32 data as an array of long, even where long is 64 bits wide, so
    // reading it through a 32-bit type would be wrong for arrays.
    if (got)
        value = *reinterpret_cast<long*>(data);
    if (data)
        XFree(data);
    return got;
}

// Returns at most 64 atoms, as the length is counted in 32-bit units. A missing property, a wrong
// type or a vanished window gives an empty list, which propsOf() treats as having no special type
// or state.
std::vector<Atom> X11Screen::atoms(Window w, Atom property)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> out;
    if (XGetWindowProperty(display_, w, property, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 32)
        out.assign(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
    if (data)
        XFree(data);
    return out;
}

// Prefers the UTF-8 name and takes up to 1024 units of 4 bytes, that is 4096 bytes. When that is
// missing or empty, the older WM_NAME is used through XFetchName; with neither, the title is
// empty.
std::string X11Screen::title(Window w)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display_, w, netWmName_, 0, 1024, False, utf8String_, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 8)
        out.assign(reinterpret_cast<char*>(data), count);
    if (data)
        XFree(data);
    if (out.empty()) {
        char* name = nullptr;
        if (XFetchName(display_, w, &name) && name)
            out = name;
        if (name)
            XFree(name);
    }
    return out;
}

// A window manager puts each client into a frame of its own; the client is the window
// below the frame that carries WM_STATE. Without a manager the top-level is the client.
Window X11Screen::clientOf(Window top)
{
    // Searches breadth first, so the shallowest match wins. The limit of 4 covers the top-level
    // itself and three generations below it, which bounds the round trips for windows with deep
    // trees.
    std::vector<Window> level{top};
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
        std::vector<Window> next;
        for (Window w : level) {
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // A length of 0 asks for no contents, only whether the property exists: its type is
            // None when absent. If the request fails, type keeps its initial 0, which is None too,
            // and the search moves on.
            XGetWindowProperty(display_, w, wmState_, 0, 0, False, AnyPropertyType, &type, &format, &count, &after,
                               &data);
            if (data)
                XFree(data);
            if (type != None)
                return w;
            for (Window c : children(display_, w))
                next.push_back(c);
        }
        level = std::move(next);
    }
    return top;
}

X11Screen::Props X11Screen::propsOf(Window top, bool overrideRedirect)
{
    // A cached entry is returned as it stands, which saves the tree search and the property
    // requests on each picture. The callers must therefore drop entries of closed windows before a
    // number can be used again.
    const auto found = props_.find(top);
    if (found != props_.end())
        return found->second;
    Props p;
    // Override-redirect windows, such as menus, bypass the window manager and have no frame, so
    // there is nothing to search below them. For the others the pid is looked for on the client
    // first, then on the frame.
    p.client = overrideRedirect ? top : clientOf(top);
    long pid = 0;
    if (cardinal(p.client, netWmPid_, pid) || cardinal(top, netWmPid_, pid))
        p.pid = int(pid);
    const std::vector<Atom> types = atoms(p.client, netWmType_);
    const std::vector<Atom> states = atoms(p.client, netWmState_);
    const auto has = [](const std::vector<Atom>& v, Atom a) { return std::find(v.begin(), v.end(), a) != v.end(); };
    p.desktop = has(types, typeDesktop_);
    // The first match decides: an override-redirect window is a popup even if it also carries the
    // dock type, and a dock stays a panel even when it is marked as above.
    if (overrideRedirect)
        p.layer = kLayerPopup;
    else if (has(types, typeDock_))
        p.layer = kLayerPanel;
    else if (has(types, typeUtility_) || has(types, typeToolbar_) || has(states, stateAbove_))
        p.layer = kLayerFloating;
    // Kept only for windows that carry their pid already: a client sets its properties
    // after creating the window, and an early look must not stick.
    if (p.pid != 0)
        props_.emplace(top, p);
    return p;
}

// Expects out to be empty, as the fallback at the end is chosen by that test. The primary output
// is inserted at the front, so with outputs A, B, C and B primary the order is B, A, C.
void X11Screen::listDisplays(std::vector<ShareableDisplay>& out)
{
    if (randr_) {
        if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, root_)) {
            const RROutput primary = XRRGetOutputPrimary(display_, root_);
            for (int i = 0; i < res->noutput; ++i) {
                XRROutputInfo* info = XRRGetOutputInfo(display_, res, res->outputs[i]);
                // A connected output without a crtc is switched off and has no area on the
                // desktop, so it is passed over.
                if (info && info->connection == RR_Connected && info->crtc) {
                    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display_, res, info->crtc)) {
                        if (crtc->width > 0 && crtc->height > 0) {
                            ShareableDisplay d{uint32_t(res->outputs[i]),
                                               {double(crtc->x), double(crtc->y), double(crtc->width),
                                                double(crtc->height)}};
                            if (res->outputs[i] == primary)
                                out.insert(out.begin(), d);
                            else
                                out.push_back(d);
                        }
                        XRRFreeCrtcInfo(crtc);
                    }
                }
                if (info)
                    XRRFreeOutputInfo(info);
            }
            XRRFreeScreenResources(res);
        }
    }
    // Without RandR, or with no active output reported, the whole root window stands in as one
    // display with id 1.
    if (out.empty()) {
        XWindowAttributes a{};
        XGetWindowAttributes(display_, root_, &a);
        out.push_back({1, {0, 0, double(a.width), double(a.height)}});
    }
}

bool X11Screen::shareableContent(ShareableContent& out, std::string& error)
{
    out = {};
    X11ErrorTrap trap(display_);
    std::unordered_map<Window, Props> alive;
    for (Window top : children(display_, root_)) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(display_, top, &a) || a.c_class == InputOnly)
            continue;  // gone since the tree was read, or has no pixels
        const Props p = propsOf(top, a.override_redirect);
        // Filled from this pass alone and swapped in for props_ afterwards, so windows that closed
        // since the last listing drop out. Desktop backgrounds are kept in it too, although they
        // are not listed.
        if (p.pid != 0)
            alive.emplace(top, p);
        if (p.desktop)
            continue;
        ShareableWindow w;
        w.id = top;
        w.pid = p.pid;
        w.app = processBinary(p.pid);
        w.title = title(p.client);
        w.layer = p.layer;
        // X reports the size without the border, while x and y are the outer corner. A window 800
        // wide with a border of 1 is therefore listed as 802 wide.
        w.frame = {double(a.x), double(a.y), double(a.width + 2 * a.border_width),
                   double(a.height + 2 * a.border_width)};
        w.onScreen = a.map_state == IsViewable;
        out.windows.push_back(std::move(w));
    }
    props_ = std::move(alive);
    listDisplays(out.displays);
    if (!trap.ok() && out.displays.empty()) {
        error = "the X server refused the window list";
        return false;
    }
    return true;
}

long X11Screen::currentDesktop()
{
    long value = -1;
    X11ErrorTrap trap(display_);
    cardinal(root_, netCurrentDesktop_, value);
    return value;
}

// Makes sure the segment holds at least the given bytes and keeps a larger one as it is, so
// reading many windows of different sizes settles on one segment. False sends the caller to
// XGetImage.
bool X11Screen::ensureShm(size_t bytes)
{
    if (!shm_)
        return false;
    if (shmBytes_ >= bytes)
        return true;
    dropShm();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        shm_ = false;
        return false;
    }
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        shm_ = false;
        return false;
    }
    shmInfo_ = {};
    shmInfo_.shmid = id;
    shmInfo_.shmaddr = static_cast<char*>(addr);
    shmInfo_.readOnly = False;
    // XShmAttach only queues a request, and a refusal arrives later as an X error. ok() waits for
    // the answer, and a trap of its own keeps that error away from the caller's trap. The removal
    // mark must follow, because not every system lets a segment already marked be attached.
    X11ErrorTrap trap(display_);
    XShmAttach(display_, &shmInfo_);
    const bool attached = trap.ok();
    // Marked for removal at once: the segment goes away with the last detach, even after a crash.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached) {  // a server on another machine
        shmdt(addr);
        shmInfo_ = {};
        shm_ = false;
        return false;
    }
    shmBytes_ = bytes;
    return true;
}

void X11Screen::dropShm()
{
    if (shmBytes_ == 0)
        return;
    // The server must have finished with the segment before it is unmapped here, hence the XSync
    // between the two detaches.
    XShmDetach(display_, &shmInfo_);
    XSync(display_, False);
    shmdt(shmInfo_.shmaddr);
    shmInfo_ = {};
    shmBytes_ = 0;
}

// The caller must pass a rectangle that lies inside the drawable and also fits into out at (dx,
// dy): nothing is clipped here, and the copy writes w * 4 bytes per row. grab() gets this from its
// intersections.
bool X11Screen::readArea(Drawable d, int depth, int x, int y, int w, int h, BgraImage& out, int dx, int dy)
{
    if (depth != 24 && depth != 32)
        return false;
    XImage* img = nullptr;
    bool viaShm = false;
    // Four bytes per pixel, multiplied as size_t to stay clear of int overflow: 1920 by 1080 needs
    // 8294400 bytes.
    if (ensureShm(size_t(w) * size_t(h) * 4)) {
        img = XShmCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), unsigned(depth), ZPixmap,
                              shmInfo_.shmaddr, &shmInfo_, unsigned(w), unsigned(h));
        if (img && !XShmGetImage(display_, d, img, x, y, AllPlanes)) {
            img->data = nullptr;
            XDestroyImage(img);
            img = nullptr;
        }
        viaShm = img != nullptr;
    }
    if (!img)
        img = XGetImage(display_, d, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (!img)
        return false;
    // With 32-bit pixels stored low byte first, the usual colour masks put blue, green, red in
    // memory in that order, as BgraImage has them, so whole rows can be copied. Another layout is
    // reported as a failed read.
    const bool usable = img->bits_per_pixel == 32 && img->byte_order == LSBFirst;
    if (usable) {
        for (int row = 0; row < h; ++row) {
            const auto* src = reinterpret_cast<const uint8_t*>(img->data + size_t(row) * img->bytes_per_line);
            uint8_t* dst = out.row(dy + row) + size_t(dx) * 4;
            std::memcpy(dst, src, size_t(w) * 4);
            // Depth 24 leaves the fourth byte 0; pictures are opaque.
            for (int i = 3; i < w * 4; i += 4)
                dst[i] = 255;
        }
    }
    // These pixels lie in the shared segment, which the next read uses again; the image must not
    // take them along when it is destroyed.
    if (viaShm)
        img->data = nullptr;
    XDestroyImage(img);
    return usable;
}

void X11Screen::drawCursor(BgraImage& out, double originX, double originY)
{
    if (!xfixes_)
        return;
    XFixesCursorImage* c = XFixesGetCursorImage(display_);
    if (!c)
        return;
    // The server reports where the hotspot is, so the hotspot offset is taken off to find the
    // picture's corner, then the origin to get image coordinates. With x 500, xhot 4 and origin
    // 300, left is 196. It may be negative near an edge, which the loops skip pixel by pixel.
    const int left = c->x - c->xhot - int(originX), top = c->y - c->yhot - int(originY);
    for (int y = 0; y < c->height; ++y) {
        const int oy = top + y;
        if (oy < 0 || oy >= out.height)
            continue;
        for (int x = 0; x < c->width; ++x) {
            const int ox = left + x;
            if (ox < 0 || ox >= out.width)
                continue;
            // Premultiplied ARGB, one pixel per unsigned long.
            const unsigned long p = c->pixels[size_t(y) * c->width + x];
            const unsigned a = (p >> 24) & 0xff;
            if (a == 0)
                continue;
            uint8_t* d = out.row(oy) + size_t(ox) * 4;
            // The cursor colour is already multiplied by its alpha, so only the background is
            // scaled. With alpha 128, blue 128 and 100 below, the result is 128 + 100 * 127 / 255
            // = 177. The fourth byte is left alone and stays opaque.
            d[0] = uint8_t((p & 0xff) + d[0] * (255 - a) / 255);
            d[1] = uint8_t(((p >> 8) & 0xff) + d[1] * (255 - a) / 255);
            d[2] = uint8_t(((p >> 16) & 0xff) + d[2] * (255 - a) / 255);
        }
    }
    XFree(c);
}

bool X11Screen::grab(const CaptureFilter& filter, const ScreenRect& source, bool cursor, BgraImage& out,
                     std::string& error)
{
    X11ErrorTrap trap(display_);
    if (filter.kind == CaptureFilter::Kind::Window) {
        const Window w = Window(filter.window);
        XWindowAttributes a{};
        if (!XGetWindowAttributes(display_, w, &a) || !trap.ok()) {
            error = "the window is gone";
            return false;
        }
        const ScreenRect whole{0, 0, double(a.width + 2 * a.border_width), double(a.height + 2 * a.border_width)};
        // The source rectangle counts from the window's outer corner, border included, which is
        // also where its named pixmap starts. An empty source means the whole window.
        const ScreenRect area = source.empty() ? whole : source.intersect(whole);
        // A window that is not viewable has no pixmap to name, so it is turned down before the
        // request is made.
        if (area.empty() || a.map_state != IsViewable) {
            error = "the window is not shown";
            return false;
        }
        out = BgraImage(int(area.width), int(area.height));
        const Pixmap pixmap = XCompositeNameWindowPixmap(display_, w);
        // ok() comes first because naming a pixmap returns an id at once, whether or not the
        // server accepts it. Freeing an id that was refused merely raises another error, which the
        // trap takes.
        const bool read = trap.ok() && readArea(pixmap, a.depth, int(area.x), int(area.y), out.width, out.height,
                                                out, 0, 0);
        XFreePixmap(display_, pixmap);
        if (!read || !trap.ok()) {
            error = "the window is gone";
            return false;
        }
        if (cursor)
            drawCursor(out, a.x + area.x, a.y + area.y);
        return true;
    }

    // A display: black, then each shown window's own pixels from the bottom up.
    ScreenRect area = filter.displayFrame;
    // The source counts from the display's own corner and is moved to desktop coordinates, then
    // cut to the display. For a display at x 1920, a source at x 100 and 500 wide covers 2020 to
    // 2520.
    if (!source.empty())
        area = ScreenRect{area.x + source.x, area.y + source.y, source.width, source.height}.intersect(area);
    if (area.empty()) {
        error = "nothing of the display to read";
        return false;
    }
    out = BgraImage(int(area.width), int(area.height));
    for (size_t i = 3; i < out.pixels.size(); i += 4)
        out.pixels[i] = 255;
    // One reading of the tree serves both the pruning and the drawing. Its bottom-to-top order
    // matters, since each window simply overwrites what lies beneath it.
    const std::vector<Window> tree = children(display_, root_);
    // Window numbers are reused once their client is gone: forget what left the tree.
    std::erase_if(props_, [&](const auto& entry) { return std::find(tree.begin(), tree.end(), entry.first) == tree.end(); });
    for (Window top : tree) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(display_, top, &a) || a.c_class == InputOnly || a.map_state != IsViewable)
            continue;
        const ScreenRect frame{double(a.x), double(a.y), double(a.width + 2 * a.border_width),
                               double(a.height + 2 * a.border_width)};
        const ScreenRect part = frame.intersect(area);
        if (part.empty())
            continue;
        const Props p = propsOf(top, a.override_redirect);
        // A desktop background is drawn without asking shows(), except when the picture is limited
        // to one process; other windows are left to the filter.
        if (p.desktop ? filter.onlyPid != 0 : !filter.shows(p.pid))
            continue;
        const Pixmap pixmap = XCompositeNameWindowPixmap(display_, top);
        // The overlap is given once relative to the window and once relative to the picture. A
        // window at x 100 in a picture starting at 300 is read from column 200 and written to
        // column 0. The result is ignored, so a window that cannot be read leaves what is below it
        // visible.
        if (trap.ok())
            readArea(pixmap, a.depth, int(part.x - frame.x), int(part.y - frame.y), int(part.width),
                     int(part.height), out, int(part.x - area.x), int(part.y - area.y));
        XFreePixmap(display_, pixmap);
        // A window that vanished on the way is simply left out of this picture.
        trap.ok();
    }
    if (cursor)
        drawCursor(out, area.x, area.y);
    return true;
}
