// Copyright Vimo. The LAN connection's proxy settings.
#pragma once

// true when the LAN connection's automatic configuration address is ours.
bool proxy_autoconfig_is_ours(void);
// Sets the LAN connection to direct access. 0 or -1.
int proxy_reset(void);
