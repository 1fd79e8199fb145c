// Copyright Vimo. Browser extensions and the media plug-in: the extension
// install windows of Chrome and Firefox, the Chrome registry registration,
// the ActiveX media plug-in and the Firefox-family plug-in.
#pragma once
#include <stdint.h>

// "bext_chrome_reg": registers (or, for MODE_UNINSTALL, removes) the packaged
// Chrome extension when `chrome_reg` is on. Always 0.
int bext_chrome_reg(int mode);
// "bext_chrome_inline" / "bext_ff_inline": opens the install page and waits
// for the extension. Always 0.
int bext_chrome_inline(void);
int bext_ff_inline(void);
// "activex_vlc_plugin": regsvr32 of app dir\vlc\axvlc.dll (/u for
// MODE_UNINSTALL). 0, or -1 when the registration tool failed.
int bext_activex_vlc(int mode);
// "firefox_vlc_plugin" (plug-in mode): the result of the final registry write.
int bext_firefox_vlc(void);


// When the latest install page was opened, in seconds since 1970: browser
// windows of processes created since then count as new ones.
extern int64_t bext_launch_time;

// Whether the extension is present in the user's browser profile.
typedef bool (*bext_installed_fn)(void);
// Chrome: local app data + "/Google/Chrome/User Data/Default/Extensions/<id>".
bool bext_chrome_installed(void);
// Firefox: the add-on folder of the first profile; false without a profile.
bool bext_ff_installed(void);
// The add-on folder for the roaming application-data folder `roaming`: the
// first directory listed in its Firefox profiles folder + "/extensions/<id>".
// A dynamic string the caller frees, or null when there is no profile.
char *bext_ff_path_of(const char *roaming);
// Forgets the extension paths, which are otherwise computed once per run.
void bext_paths_reset(void);

// Waits for the install window of a browser just opened: a top-level window
// whose class and title contain `class_part` and `title_part`. Gives it 10 s
// to appear, 30 s once a window of the browser (class beginning with
// `class_part`, titled `default_title` or owned by a process created since
// bext_launch_time) shows up. Once found, sizes it to w x h (at 96 DPI),
// centres and raises it, then waits without limit until it is gone, closing
// it as soon as installed() holds. 0 then; -1 with *err set (a static text:
// "window_cant_open", or "untitled_with_class" when only a browser window
// appeared) when it never came. Blocks the calling thread.
int bext_window_wait(const char *class_part, const char *title_part,
    const char *default_title, const char **err, bext_installed_fn installed,
    int w, int h);
