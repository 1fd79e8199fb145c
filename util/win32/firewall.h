// Copyright Vimo. COM set-up per thread and the Windows Firewall's
// authorised-applications list of the current profile: find, add, enable and
// remove the entry of a program.
#pragma once

struct _GUID;
struct INetFwProfile;
struct INetFwAuthorizedApplication;

// Makes every thread of the runtime (the calling one at once, later ones as
// they start) initialise COM in a single-threaded apartment and take it down
// when it ends. A failed CoInitializeEx is fatal. Call once at start-up; a
// second call does nothing.
void com_init(void);

// CoCreateInstance of an in-process object. 0 with the interface in *out, or
// -1 with the result code in the error slot and *out null.
int com_create(const _GUID &clsid, const _GUID &iid, void **out);

// The current firewall profile (release with firewall_profile_close), or null.
INetFwProfile *firewall_profile_open(void);
void firewall_profile_close(INetFwProfile *profile);

// Entries are keyed by the program's full path; slashes in `path` are turned
// into backslashes before it reaches the firewall.
// The entry for `path` (the caller releases it), or null when there is none.
INetFwAuthorizedApplication *firewall_app_find(INetFwProfile *profile, const char *path);
// 1 when `path` has an entry, else 0.
int firewall_app_present(INetFwProfile *profile, const char *path);
// 1 when the entry is enabled, 0 when disabled, -1 when missing or unreadable.
int firewall_app_is_enabled(INetFwProfile *profile, const char *path);
int firewall_app_set_enabled(INetFwProfile *profile, const char *path, int enabled);
// Adds an entry named `name`; an existing entry is left as it is (0).
int firewall_app_add(INetFwProfile *profile, const char *path, const char *name);
int firewall_app_remove(INetFwProfile *profile, const char *path);

// Network-isolation functions of firewallapi.dll, resolved by
// firewall_netiso_resolve() on Windows 8 and later. The installer calls none
// of them; the flag is 1 while any of them is unavailable (always before
// Windows 8).
extern void *firewall_netiso_enum_app_containers;
extern void *firewall_netiso_free_app_containers;
extern void *firewall_netiso_get_app_container_config;
extern void *firewall_netiso_set_app_container_config;
extern void *firewall_netiso_register_for_app_container_changes;
extern void *firewall_netiso_unregister_for_app_container_changes;
extern int firewall_netiso_missing;
void firewall_netiso_resolve(void);
// Resolution without the version check (firewall_netiso_resolve's body).
void firewall_netiso_load(void);
