// Copyright Vimo. The Windows wait back end "epoll_win32". Sockets are
// watched through the AFD device: a poll request (device control 0x12024) on
// a handle opened on "\Device\Afd\AsyncSelectHlp", completed as an
// asynchronous procedure call on the waiting thread. When ntdll does not
// offer the calls or the device cannot be opened, sockets are watched with
// WSAEventSelect on one event and select() instead. Pipes, files and event
// handles are emulated from the descriptor layer's readiness flags.
#include "util/event/event.h"

#include <winsock2.h>
#include <windows.h>
#include <winternl.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "util/event/pool.h"
#include "util/thread.h"
#include "util/io/vsock.h"
#include "util/sysinfo.h"
#include "util/win32/compat_sys.h"
#include "util/zerr.h"

namespace {

// Both pointers are looked up in epoll_init and stay null when ntdll lacks the call, in which case
// use_afd stays false and neither is called.
compat_NtCreateFile_fn p_create;
compat_NtDeviceIoControlFile_fn p_ioctl;
bool use_afd;
bool vista_or_later, xp_class;

const ULONG IOCTL_AFD_POLL = 0x12024;
const ULONG AFD_READ = 0x99;   // receive, disconnect, abort, accept
const ULONG AFD_WRITE = 0x4;   // send
const ULONG AFD_EXCEPT = 0x102; // expedited receive, connect failure
#define STATUS_PENDING_ 0x103

// One buffer serves as input and output of the device control: events goes in as the wanted mask
// and comes back as what happened, so after completion it no longer tells what was asked.
struct afd_poll_info {
    LONGLONG timeout;
    ULONG count;
    ULONG exclusive;
    HANDLE handle;
    ULONG events;
    NTSTATUS status;
};
// The size holds for both word sizes: with 8-byte handles the fields fill 32 bytes, with 4-byte
// handles they take 28 and the alignment of the LONGLONG pads them to 32.
static_assert(sizeof(afd_poll_info) == 32, "the poll record is 32 bytes");

struct poll_state;

// The system writes to iosb and info until the request completes, so a request that was issued is
// freed in poll_done and not when its state loses interest in it.
struct poll_req {
    IO_STATUS_BLOCK iosb;
    afd_poll_info info;
    poll_state *st; // null once detached
    poll_req *next;
};

struct poll_state {
    // Each list has its own link because a state can be queued for reissue and done at once. The
    // in_ flags tell membership; a link left over from an earlier stay in a list means nothing.
    poll_state *next_reissue, *next_done, *next_free;
    bool in_reissue, in_done;
    poll_req *reqs; // outstanding, oldest first
    int requested;
    // VSOCK_ bits gathered since the last report. epoll_wait masks them with requested and clears
    // them.
    int results;
    int fd;
    HANDLE afd;
    SOCKET base;
};

pool_t req_pool = POOL_INIT(sizeof(poll_req));
poll_state **states; // by descriptor
int states_cap;
poll_state *reissue_list, *done_list, *free_states;
HANDLE fallback_event;

// Emulated descriptors with interest: the scan list.
struct emu_t {
    int fd;
    int types;       // interest
    HANDLE wait;     // registered wait of an event handle
    // Set by emu_signalled on another thread and cleared by epoll_wait once reported, so it
    // remembers a signal between two scans.
    volatile LONG signalled;
};
emu_t *emus;
int emus_n, emus_cap;

const char *epoll_name(void) { return "epoll_win32"; }

HANDLE afd_open(void)
{
    static const wchar_t name[] = L"\\Device\\Afd\\AsyncSelectHlp";
    UNICODE_STRING us;
    us.Buffer = (PWSTR)name;
    // Lengths are in bytes, and Length leaves out the terminator: the 26 characters give 52 and a
    // MaximumLength of 54.
    us.Length = sizeof(name) - sizeof(wchar_t);
    us.MaximumLength = sizeof(name);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, 0, nullptr, nullptr);
    IO_STATUS_BLOCK iosb;
    HANDLE h = nullptr;
    // No synchronous option is passed, so a poll on this handle can stay pending and complete
    // later through its procedure call.
    NTSTATUS st = p_create(&h, SYNCHRONIZE, &oa, &iosb, nullptr, 0,
        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, nullptr, 0);
    if (st) {
        // The status is kept for the caller, as epoll_init prints it when it turns to select.
        zerrno_set((int)st);
        return nullptr;
    }
    return h;
}

void detach_oldest(poll_state *st, bool cancel);

// Finds the state of a descriptor, or makes one when create is set. The base socket is compared
// only with create set, so a lookup for removal or close works on the old socket.
poll_state *state_of(int fd, bool create)
{
    if (fd < states_cap && states[fd]) {
        poll_state *st = states[fd];
        // A close off the loop thread leaves the state behind: the number may
        // now be another socket's. What was watched for the old one goes.
        SOCKET base = create ? (SOCKET)vsock_base_socket(fd) : st->base;
        if (base != st->base) {
            while (st->reqs)
                detach_oldest(st, true);
            st->results = 0;
            st->base = base;
        }
        return st;
    }
    if (!create)
        return nullptr;
    if (fd >= states_cap) {
        int n = states_cap ? states_cap : 64;
        // Doubles until fd is a valid index: from 64, descriptor 200 leads to 128 and then 256.
        while (n <= fd)
            n *= 2;
        poll_state **s = (poll_state **)realloc(states, sizeof(*s) * n);
        if (!s)
            zexit(ZM_UTIL_EVENT, "out of memory for poll states");
        // New slots must be null, since a null slot is how the rest of the code knows that a
        // descriptor has no state.
        memset(s + states_cap, 0, sizeof(*s) * (n - states_cap));
        states = s;
        states_cap = n;
    }
    poll_state *st = free_states;
    if (st) {
        free_states = st->next_free;
        // A recycled state keeps its open device handle and loses everything else. Zeroing the
        // links and flags is sound because state_free has already taken the state off both lists.
        HANDLE afd = st->afd;
        memset(st, 0, sizeof(*st));
        st->afd = afd;
    } else {
        st = (poll_state *)calloc(1, sizeof(*st));
        if (!st)
            zexit(ZM_UTIL_EVENT, "out of memory for a poll state");
        if (use_afd && !(st->afd = afd_open()))
            zexit(ZM_UTIL_EVENT, "failed to open afd handle");
    }
    st->fd = fd;
    st->base = (SOCKET)vsock_base_socket(fd);
    states[fd] = st;
    return st;
}

// Issuing is put off to the start of the next epoll_wait. The flag makes a second call harmless;
// linking a state twice would corrupt the list.
void queue_reissue(poll_state *st)
{
    if (st->in_reissue)
        return;
    st->in_reissue = true;
    st->next_reissue = reissue_list;
    reissue_list = st;
}

void queue_done(poll_state *st)
{
    if (st->in_done)
        return;
    st->in_done = true;
    st->next_done = done_list;
    done_list = st;
}

// The member pointer picks which of the two links to follow, so one routine serves both lists. The
// caller clears or discards the in_ flag.
void unlink_list(poll_state **head, poll_state *st, poll_state *poll_state::*link)
{
    for (poll_state **p = head; *p; p = &((*p)->*link)) {
        if (*p == st) {
            *p = st->*link;
            return;
        }
    }
}

// Takes the oldest request off the state; its completion frees it later.
void detach_oldest(poll_state *st, bool cancel)
{
    poll_req *r = st->reqs;
    if (!r)
        return;
    st->reqs = r->next;
    // With a null state poll_done just frees the request, so the poll_state may be reused for
    // another descriptor while the request is still in flight.
    r->st = nullptr;
    r->next = nullptr;
    // Before version 6 the request is not cancelled here; it stays in flight, detached, until it
    // completes by itself.
    if (cancel && vista_or_later)
        vsock_cancel_io(st->afd, &r->iosb);
}

// Runs on the thread that issued the poll, and only while that thread is in an alertable wait.
// That is why the request and state lists need no lock.
void NTAPI poll_done(PVOID ctx, PIO_STATUS_BLOCK iosb, ULONG)
{
    poll_req *r = (poll_req *)ctx;
    poll_state *st = r->st;
    if (st) {
        if (iosb->Status == 0) {
            ULONG ev = r->info.events;
            // Any bit of a group reports the whole type: events 0x14 has 0x10 from AFD_READ and
            // 0x4 from AFD_WRITE, so both read and write are recorded.
            st->results |= (ev & AFD_READ ? (int)VSOCK_READ : 0) |
                (ev & AFD_WRITE ? (int)VSOCK_WRITE : 0) | (ev & AFD_EXCEPT ? (int)VSOCK_EXCEPT : 0);
            queue_done(st);
        } else {
            // A failed poll carries no readiness, so the state is queued for a fresh request in
            // the next epoll_wait.
            queue_reissue(st);
        }
        // Detach it from the state.
        for (poll_req **p = &st->reqs; *p; p = &(*p)->next) {
            if (*p == r) {
                *p = r->next;
                break;
            }
        }
    }
    pool_free(r);
}

ULONG afd_mask(int types)
{
    return (types & VSOCK_READ ? AFD_READ : 0) | (types & VSOCK_WRITE ? AFD_WRITE : 0) |
        (types & VSOCK_EXCEPT ? AFD_EXCEPT : 0);
}

// Brings the outstanding requests in line with st->requested. Without interest they are all
// detached; otherwise a new one is issued unless one in flight already asks for enough.
void afd_issue(poll_state *st)
{
    if (!st->requested) {
        while (st->reqs)
            detach_oldest(st, true);
        return;
    }
    // Read and write together give 0x99 | 0x4 = 0x9d. A request with that mask also covers a later
    // wish for read alone, since 0x9d & 0x99 is 0x99; the surplus write result is masked out in
    // epoll_wait.
    ULONG mask = afd_mask(st->requested);
    for (poll_req *r = st->reqs; r; r = r->next) {
        if ((r->info.events & mask) == mask)
            return; // an outstanding request covers it
    }
    // The narrower request is replaced where it can be cancelled. On older systems it stays on the
    // list beside the wider one, and either may report.
    if (vista_or_later && st->reqs)
        detach_oldest(st, true);
    poll_req *r = (poll_req *)pool_alloc(&req_pool);
    r->st = st;
    // Until the completion writes the real status, the block holds one the
    // device never gives: 997, the number of ERROR_IO_PENDING.
    r->iosb.Status = (NTSTATUS)997;
    // The largest timeout leaves readiness, an error or a cancel to end the poll, not the clock.
    r->info.timeout = 0x7fffffffffffffffLL;
    r->info.count = 1;
    r->info.handle = (HANDLE)st->base;
    r->info.events = mask;
    r->info.status = -1;
    poll_req **tail = &st->reqs;
    while (*tail)
        tail = &(*tail)->next;
    *tail = r;
    // Success at once and pending are treated alike, because the procedure call is delivered in
    // both cases and poll_done does the rest.
    NTSTATUS s = p_ioctl(st->afd, nullptr, poll_done, r, &r->iosb, IOCTL_AFD_POLL, &r->info,
        sizeof(r->info), &r->info, sizeof(r->info));
    if (s != 0 && s != STATUS_PENDING_) {
        *tail = nullptr;
        pool_free(r);
        zexit(ZM_UTIL_EVENT, "failed to set fd 0x%x", (unsigned)s);
    }
}

// The shared event only wakes the loop and does not say which socket is ready; fallback_poll finds
// that out with select(). Without interest, the null event and zero mask end the association.
void fallback_select(poll_state *st)
{
    long ev = st->requested ? FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE : 0;
    WSAEventSelect(st->base, ev ? fallback_event : nullptr, ev);
}

// Returns a state to the free list with its device handle still open. Requests are detached and
// both lists unlinked first, as a later state_of wipes the links and hands the state to another
// descriptor.
void state_free(poll_state *st)
{
    while (st->reqs)
        detach_oldest(st, true);
    if (st->in_reissue)
        unlink_list(&reissue_list, st, &poll_state::next_reissue);
    if (st->in_done)
        unlink_list(&done_list, st, &poll_state::next_done);
    if (!use_afd) {
        // Zero interest makes fallback_select take the socket off the shared event.
        st->requested = 0;
        fallback_select(st);
    }
    states[st->fd] = nullptr;
    st->next_free = free_states;
    free_states = st;
}

// Call with the vsock lock held. The pointer goes stale once emu_set grows the array or moves the
// last entry into a vacated slot.
emu_t *emu_find(int fd)
{
    for (int i = 0; i < emus_n; i++) {
        if (emus[i].fd == fd)
            return &emus[i];
    }
    return nullptr;
}

void CALLBACK emu_signalled(PVOID ctx, BOOLEAN)
{
    // The context is the descriptor and not an emu_t pointer, since entries move in memory and may
    // be gone by the time the callback runs.
    int fd = (int)(intptr_t)ctx;
    vsock_lock();
    if (emu_t *e = emu_find(fd))
        e->signalled = 1;
    vsock_unlock();
    event_loop_wake();
}

// Indexed by bit position: type 1 << i goes with want_flag[i].
const uint32_t want_flag[3] = {VSOCK_WANT_READ, VSOCK_WANT_WRITE, VSOCK_WANT_EXCEPT};

// Moves an emulated descriptor from one interest to another. Each type gained takes one hold and
// each type lost gives one back, so old_types must be what was really set before, or the holds go
// out of balance.
void emu_set(int fd, uint32_t kind, int old_types, int new_types)
{
    if (!(kind & (VSOCK_PIPE | VSOCK_FILE | VSOCK_EVENT)))
        zexit(ZM_UTIL_EVENT, "wrong vsock type 0x%x fd%d", (unsigned)kind, fd);
    vsock_lock();
    emu_t *e = emu_find(fd);
    if (!e && new_types) {
        if (emus_n == emus_cap) {
            emus_cap = emus_cap ? emus_cap * 2 : 16;
            emus = (emu_t *)realloc(emus, sizeof(*emus) * emus_cap);
            if (!emus)
                zexit(ZM_UTIL_EVENT, "out of memory for the scan list");
        }
        e = &emus[emus_n++];
        memset(e, 0, sizeof(*e));
        e->fd = fd;
    }
    if (e)
        e->types = new_types;
    vsock_unlock();
    for (int i = 0; i < 3; i++) {
        int type = 1 << i;
        // Going from read to write, the pass for read clears its want flag and drops a hold, and
        // the pass for write takes a hold and sets its flag. Unchanged types are left alone.
        if ((new_types & type) && !(old_types & type)) {
            vsock_hold(fd);
            vsock_flags_change(fd, want_flag[i], 0);
        } else if (!(new_types & type) && (old_types & type)) {
            vsock_flags_change(fd, 0, want_flag[i]);
            // emu_ready may have started a probe read on the pipe for this interest; it is called
            // off before the hold is dropped.
            if (type == VSOCK_READ && (kind & VSOCK_PIPE))
                vsock_probe_cancel(fd);
            vsock_drop(fd);
        }
    }
    if ((kind & VSOCK_EVENT) && e) {
        bool want = new_types & VSOCK_READ;
        if (want && !e->wait) {
            HANDLE w;
            if (!RegisterWaitForSingleObject(&w, vsock_os_handle(fd), emu_signalled,
                    (void *)(intptr_t)fd, INFINITE, WT_EXECUTEDEFAULT))
                zexit(ZM_UTIL_EVENT, "failed RegisterWaitForSingleObject fd%d", fd);
            e->wait = w;
        } else if (!want && e->wait) {
            // INVALID_HANDLE_VALUE makes the call wait for running callbacks to finish.
            // emu_signalled takes the vsock lock, so holding that lock here would deadlock.
            if (!UnregisterWaitEx(e->wait, INVALID_HANDLE_VALUE)) {
                zerrno_sys();
                zexit(ZM_UTIL_EVENT, "failed UnregisterWait fd%d %m", fd);
            }
            e->wait = nullptr;
        }
    }
    if (!new_types && e) {
        vsock_lock();
        // The last entry fills the gap, so order is not kept: removing 3 from 3, 5, 9 leaves 9, 5.
        // This comes last because the wait handle in the entry is needed until it is unregistered.
        if (emu_t *x = emu_find(fd))
            *x = emus[--emus_n];
        vsock_unlock();
    }
}

void epoll_set(int fd, int old_types, int new_types)
{
    uint32_t kind = vsock_flags(fd);
    if (!(kind & VSOCK_SOCKET)) {
        emu_set(fd, kind, old_types, new_types);
        return;
    }
    // Dropping interest must not create a state, so a descriptor that was never watched ends here.
    poll_state *st = state_of(fd, new_types != 0);
    if (!st)
        return;
    st->requested = new_types;
    if (use_afd)
        afd_issue(st);
    else
        fallback_select(st);
}

void epoll_init(void)
{
    reissue_list = done_list = nullptr;
    emus_n = 0;
    const os_version_t v = os_version();
    vista_or_later = v.major >= 6;
    // True for 5.1 and 5.2 but not for 5.0; epoll_release does nothing on these systems.
    xp_class = v.major == 5 && v.minor >= 1;
    p_create = COMPAT_SYS(NtCreateFile);
    p_ioctl = COMPAT_SYS(NtDeviceIoControlFile);
    use_afd = false;
    if (p_create && p_ioctl && !event_afd_off) {
        // One handle opened here shows that the device is there; it serves
        // the first socket.
        if (HANDLE h = afd_open()) {
            use_afd = true;
            poll_state *st = (poll_state *)calloc(1, sizeof(*st));
            st->afd = h;
            st->next_free = free_states;
            free_states = st;
        } else {
            zerr(ZM_UTIL_EVENT | L_NOTICE, "no afd device (0x%x): sockets are watched by select",
                (unsigned)zerrno_get());
        }
    }
    if (!use_afd && p_create && p_ioctl && event_afd_off)
        zerr(ZM_UTIL_EVENT | L_INFO, "afd switched off: sockets are watched by select");
    // Manual reset, so epoll_wait resets it itself before each poll. It outlives epoll_uninit and
    // is reused by a later epoll_init.
    if (!use_afd && !fallback_event)
        fallback_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

void epoll_uninit(void)
{
    // Lets completions already queued run while their states still exist.
    SleepEx(0, TRUE);
    for (int fd = 0; fd < states_cap; fd++) {
        if (states[fd])
            state_free(states[fd]);
    }
    // Cancelled requests complete as procedure calls.
    for (int i = 0; i < 100 && req_pool.in_use; i++)
        SleepEx(10, TRUE);
    // Detached requests no longer touch a state, so nothing can have been queued again after the
    // loop over the states.
    zassert(ZM_INDEX(ZM_UTIL_EVENT), !reissue_list && !done_list && !req_pool.in_use);
    while (poll_state *st = free_states) {
        free_states = st->next_free;
        if (st->afd)
            CloseHandle(st->afd);
        free(st);
    }
    pool_uninit(&req_pool);
    emus_n = 0;
}

void epoll_close(int fd)
{
    // Any thread may close a descriptor, and the states are the loop's: a
    // state left behind here is refreshed when its number is watched again.
    if (event_loop_thread() != GetCurrentThreadId())
        return;
    // The flags choose the branch, so this has to run while they still describe the descriptor
    // being closed.
    uint32_t kind = vsock_flags(fd);
    if (kind & VSOCK_SOCKET) {
        if (poll_state *st = state_of(fd, false))
            state_free(st);
        return;
    }
    vsock_lock();
    emu_t *e = emu_find(fd);
    int types = e ? e->types : 0;
    // The lock is given up first because emu_set takes it itself and may wait for a callback that
    // needs it.
    vsock_unlock();
    if (types)
        emu_set(fd, kind, types, 0);
}

// Withdraws the loop's own polls on a socket and queues the state, so that the next epoll_wait
// issues them again with the interest held by then.
void epoll_release(int fd)
{
    // A blocking wait on another thread leaves the loop's watch alone.
    if (event_loop_thread() != GetCurrentThreadId() || xp_class || !use_afd)
        return;
    poll_state *st = state_of(fd, false);
    if (!st || !st->reqs)
        return;
    while (st->reqs)
        detach_oldest(st, true);
    queue_reissue(st);
}

// Readiness of an emulated descriptor for its interest; starts the probe
// read a pipe needs to learn that it became readable.
int emu_ready(emu_t *e)
{
    uint32_t f = vsock_flags(e->fd);
    int got = 0;
    // An event handle has no readiness flag to look at; the signal noted by emu_signalled stands
    // in for it, and only read interest can report it.
    if (f & VSOCK_EVENT)
        return e->signalled && (e->types & VSOCK_READ) ? VSOCK_READ : 0;
    if (e->types & VSOCK_READ) {
        // Files count as ready at once, and an exception counts as readable too.
        if (f & (VSOCK_READABLE | VSOCK_PROBE_BYTE | VSOCK_EXCEPTION | VSOCK_FILE))
            got |= VSOCK_READ;
        else if ((f & VSOCK_PIPE) && !(f & VSOCK_READ_PENDING))
            vsock_probe(e->fd);
    }
    // A broken descriptor is not reported writable: with write and except interest it yields
    // VSOCK_EXCEPT alone.
    if ((e->types & VSOCK_WRITE) && (f & (VSOCK_WRITABLE | VSOCK_FILE)) && !(f & VSOCK_BROKEN))
        got |= VSOCK_WRITE;
    if ((e->types & VSOCK_EXCEPT) && (f & (VSOCK_EXCEPTION | VSOCK_BROKEN)))
        got |= VSOCK_EXCEPT;
    return got;
}

// Asks select() with a zero timeout which watched sockets are ready and queues those as done. It
// never blocks; the waiting is left to epoll_wait.
int fallback_poll(void)
{
    fd_set sets[3];
    for (int i = 0; i < 3; i++)
        FD_ZERO(&sets[i]);
    int n = 0;
    for (int fd = 0; fd < states_cap; fd++) {
        poll_state *st = states[fd];
        if (!st || !st->requested || n >= FD_SETSIZE)
            continue;
        for (int i = 0; i < 3; i++) {
            if (st->requested & (1 << i))
                FD_SET(st->base, &sets[i]);
        }
        n++;
    }
    // Winsock's select() fails when all three sets are empty.
    if (!n)
        return 0;
    timeval tv = {0, 0};
    if (select(0, &sets[0], &sets[1], &sets[2], &tv) <= 0)
        return 0;
    int ready = 0;
    for (int fd = 0; fd < states_cap; fd++) {
        poll_state *st = states[fd];
        if (!st || !st->requested)
            continue;
        int got = (FD_ISSET(st->base, &sets[0]) ? VSOCK_READ : 0) |
            (FD_ISSET(st->base, &sets[1]) ? VSOCK_WRITE : 0) |
            (FD_ISSET(st->base, &sets[2]) ? VSOCK_EXCEPT : 0);
        if (got) {
            st->results |= got;
            queue_done(st);
            ready++;
        }
    }
    return ready;
}

// One turn of the loop: issue queued polls, collect what is ready already, wait, then push the
// results. It must run on the thread that issued the polls, as their completions are delivered
// there.
int epoll_wait(int timeout_ms)
{
    while (poll_state *st = reissue_list) {
        // Unlinked before use, so the state can be queued again or freed while the loop goes on.
        reissue_list = st->next_reissue;
        st->in_reissue = false;
        // Nothing wanted, in flight or unreported: the state can go. One still on the done list is
        // spared, because the loop further down has yet to visit it.
        if (!st->requested && !st->reqs && !st->results) {
            if (!st->in_done)
                state_free(st);
            continue;
        }
        afd_issue(st);
    }
    // Runs completions that are already queued, so that done_list is up to date when the timeout
    // is chosen below.
    SleepEx(0, TRUE);
    if (!use_afd) {
        // Reset comes before the poll. Activity before the reset is seen by select(), and activity
        // after it sets the event again; in the other order a signal between the two would be
        // lost.
        ResetEvent(fallback_event);
        fallback_poll();
    }
    bool emu_ready_any = false;
    vsock_lock();
    // This pass only decides whether to wait, so it stops at the first ready entry. As a side
    // effect emu_ready starts pipe probes, which must be under way before the thread sleeps.
    for (int i = 0; i < emus_n && !emu_ready_any; i++)
        emu_ready_any = emu_ready(&emus[i]) != 0;
    vsock_unlock();
    // Anything already ready turns the wait into a poll. Otherwise a negative timeout other than
    // EVENT_WAIT_POLL waits without limit, and 250 waits up to 250 ms.
    DWORD t = done_list || timeout_ms == EVENT_WAIT_POLL || emu_ready_any ? 0
        : timeout_ms < 0 ? INFINITE : (DWORD)timeout_ms;
    bool input = false;
    if (event_msg_pump) {
        // MWMO_INPUTAVAILABLE also returns for input that was seen earlier but not removed from
        // the queue, and MWMO_ALERTABLE lets poll completions end the wait.
        DWORD r = MsgWaitForMultipleObjectsEx(use_afd ? 0 : 1, use_afd ? nullptr : &fallback_event,
            t, QS_ALLINPUT, MWMO_INPUTAVAILABLE | MWMO_ALERTABLE);
        if (r == WAIT_FAILED) {
            zerrno_sys();
            zexit(ZM_UTIL_EVENT, "MsgWaitForMultipleObjects failed %m");
        }
        // Window input is reported as the index after the last handle: 0 with the device, where no
        // handle is passed, and 1 with the fallback event.
        input = r == WAIT_OBJECT_0 + (use_afd ? 0 : 1);
    } else if (!use_afd) {
        WaitForSingleObjectEx(fallback_event, t, TRUE);
    } else {
        SleepEx(t, TRUE);
    }
    if (!use_afd)
        fallback_poll();
    vsock_lock();
    for (int i = 0; i < emus_n; i++) {
        emu_t *e = &emus[i];
        int got = emu_ready(e);
        for (int type : {VSOCK_READ, VSOCK_WRITE, VSOCK_EXCEPT}) {
            if (got & type)
                event_ready_push(type, e->fd);
        }
        // One signal gives one read report. The lock keeps emu_signalled from setting the flag
        // between the check and this reset.
        if (got & VSOCK_READ)
            e->signalled = 0;
    }
    vsock_unlock();
    if (input)
        event_ready_push(EVENT_MSG, 0);
    while (poll_state *st = done_list) {
        done_list = st->next_done;
        st->in_done = false;
        // Interest may have changed since the result came in: results 3 (read and write) with
        // requested 2 reports write alone.
        int got = st->results & st->requested;
        st->results = 0;
        for (int type = 1; type <= 4; type <<= 1) {
            if (got & type)
                event_ready_push(type, st->fd);
        }
        // A device request completes once, so watching goes on only if a new one is issued.
        // Waiting until the next epoll_wait lets the caller handle the socket first, or drop its
        // interest.
        if (use_afd)
            queue_reissue(st);
    }
    return event_ready_n;
}

} // namespace

// Read when epoll_init chooses how to watch sockets, so a change made afterwards has no effect
// until the next epoll_init.
bool event_afd_off;
bool event_afd_active(void) { return use_afd; }

// The initialisers are positional and must follow the member order of event_backend_t.
const event_backend_t event_epoll_win32 = {
    epoll_name, epoll_wait, epoll_set, epoll_init, epoll_uninit, epoll_close, epoll_release,
};
