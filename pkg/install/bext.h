// Copyright Vimo. Browser extensions and the media plug-in: the extension
// install windows of Chrome and Firefox, the Chrome registry registration,
// the ActiveX media plug-in and the Firefox-family plug-in.
#pragma once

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
