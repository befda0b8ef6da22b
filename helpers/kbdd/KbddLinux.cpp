// The keyboard-idle daemon's Linux platform: the idle time of the X display from the screen-saver
// extension (the time since the display's last input event).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "helpers/kbdd/Kbdd.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/config/KzConfig.h"

// Last: the X headers define macros (Bool, Status ...) that the framework's headers use as names.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace {

// Xlib calls this when the connection to the server is lost and ends the process once it returns,
// so the log is flushed here while there is still a chance.
int x_io_error_handler(Display*) {
    dprintfx(D_ALWAYS, "Got X I/O Error, errno = %d, XScreenSaverInfo will exit this process.\n", errno);
    if (Printer* p = Printer::defPrinter()) {
        p->flushPrint();
    }
    return 0;
}

// Holds the display connection and the query buffer across polls. ready_ tells whether both are
// usable; while it is false, poll_counter_ spaces out the attempts to connect.
class KbddLinux : public KbddGeneric {
public:
    ~KbddLinux() override {
        if (info_ != nullptr) {
            XFree(info_);
        }
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }

    void init_x_kbdd() override {
        const KzStanza* values = KzConfig::local_values();
        int polls = values != nullptr ? values->get_int(KW_POLLS_PER_UPDATE) : 0;
        // With 24 polls of 5 seconds each, a failed connection is retried about every two minutes.
        polls_per_update_ = polls > 0 ? polls : 24;
        dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", polls_per_update_);
        string name = values != nullptr ? values->get_string(KW_KBDD_DISPLAY) : string();
        display_name_ = name.empty() ? ":0" : name.data();
    }

    // Entered with the read lock held. The lock is dropped around each group of X calls, which may
    // block, so that a slow server does not hold up a SIGHUP waiting for the write lock. It is
    // taken again each time, because the caller releases it.
    void checkKeyboard() override {
        Kbdd* kbdd = Kbdd::theKbdd;
        // Connects only when the counter stands at 0: at the first poll and after each full round
        // of waiting.
        if (!ready_ && poll_counter_ == 0) {
            kbdd->configLock().v();
            init_x_screen_saver_ext();
            kbdd->configLock().pr();
        }
        if (!ready_) {
            // The failed attempt counts as the first poll of the round. With 24, polls 1 to 24
            // bring the counter back to 0 and poll 25 tries again.
            if (++poll_counter_ >= polls_per_update_) {
                poll_counter_ = 0;
            }
            if (!ready_) {
                return;
            }
        }
        kbdd->configLock().v();
        bool used = active(kbdd->pollingIntervalMs());
        kbdd->configLock().pr();
        if (used) {
            dprintfx(D_SCHEDULER, "Not idle\n");
            kbdd->update_startd();
        }
    }

private:
    // Sets ready_ only at the very end, so an early return leaves the object in its waiting state.
    void init_x_screen_saver_ext() {
        XSetIOErrorHandler(x_io_error_handler);
        if (!open_display()) {
            dprintfx(D_ALWAYS, "Could not open display\n");
            return;
        }
        dprintfx(D_ALWAYS, "Display = %08lx\n", reinterpret_cast<unsigned long>(display_));
        int event_base = 0;
        int error_base = 0;
        // A missing extension is only logged here and does not stop the setup; it shows up later,
        // when the query in active() fails.
        if (XScreenSaverQueryExtension(display_, &event_base, &error_base)) {
            dprintfx(D_SCHEDULER, "Display supports ScreenSaverExtension\n");
        } else {
            dprintfx(D_ALWAYS, "Display DOES NOT supports ScreenSaverExtension\n");
        }
        // After a failed query the setup runs again, so the buffer from the previous round is
        // freed first.
        if (info_ != nullptr) {
            XFree(info_);
        }
        info_ = XScreenSaverAllocInfo();
        if (info_ == nullptr) {
            dprintfx(D_ALWAYS,
                     "Unable to allocate XScreenSaverInfo storage for XScreenSaverQueryInfo call\n");
            return;
        }
        dprintfx(D_ALWAYS, "saver_info = %08lx\n", reinterpret_cast<unsigned long>(info_));
        screen_ = XDefaultScreen(display_);
        root_ = XRootWindow(display_, screen_);
        ready_ = true;
    }

    bool open_display() {
        dprintfx(D_ALWAYS, "Attempting to connect to X server on '%s'\n", display_name_.c_str());
        // Closes the connection of an earlier round, which would otherwise leak on every
        // reconnect.
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
        display_ = XOpenDisplay(display_name_.c_str());
        dprintfx(D_ALWAYS,
                 display_ != nullptr ? "Connection completed on '%s'\n" : "Connection failed on '%s'\n",
                 display_name_.c_str());
        return display_ != nullptr;
    }

    // Whether the display had input within the last interval_ms.
    bool active(int interval_ms) {
        // Stays at the maximum if the query fails, so a failure does not pass for keyboard use.
        idle_ms_ = INT_MAX;
        if (XScreenSaverQueryInfo(display_, root_, info_)) {
            idle_ms_ = static_cast<int>(info_->idle);
            dprintfx(D_SCHEDULER, "screen saver idle time = %d seconds\n", idle_ms_ / 1000);
        } else {
            std::fputs("Display DOES NOT supports ScreenSaverExtension\n", stdout);
            std::fflush(stdout);
            // Makes the next poll reconnect. The counter is still 0 from the successful setup, so
            // that happens without waiting a full round.
            ready_ = false;
        }
        // The limit is strict: with a 5000 ms interval an idle time of 4999 counts as use and 5000
        // does not.
        return idle_ms_ < interval_ms;
    }

    Display* display_ = nullptr;
    int screen_ = 0;
    Window root_ = 0;
    // True only between a completed setup and the next failed query.
    bool ready_ = false;
    int idle_ms_ = INT_MAX;
    // Polls since the last failed attempt to connect; it advances only while ready_ is false.
    int poll_counter_ = 0;
    int polls_per_update_ = 24;
    std::string display_name_ = ":0";
    // Allocated by Xlib, so it is released with XFree; reused by every query.
    XScreenSaverInfo* info_ = nullptr;
};

}  // namespace

// The caller owns the returned object; Kbdd keeps it in a unique_ptr.
KbddGeneric* allocKbddLinux() {
    return new KbddLinux();
}
