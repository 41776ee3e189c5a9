// The registry daemon's process: settings, logging, start, accept loop, stop.
//
// Everything here is internal to the daemon program. The settings are written
// by the main thread before any other thread starts and only read afterwards,
// except where noted.
#ifndef CV_REGISTRY_SERVER_DAEMON_H
#define CV_REGISTRY_SERVER_DAEMON_H

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>

namespace cvregd {

// The fixed places of the daemon.
inline constexpr const char *kDaemonDir = "/var/opt/tolvar/corvane/cvregd";
inline constexpr const char *kSocketPath = "/var/opt/tolvar/corvane/cvregd/reg-socket";
inline constexpr const char *kSyslogIdent = "tolvar-cvregd";
// The registry database's default folder (CORVANE_REG_DB_DIR overrides it).
inline constexpr const char *kDefaultDbDir = "/var/opt/tolvar/corvane/cvregd/db";
// The registry database's control file in that folder.
inline constexpr const char *kDbFileName = "corvane_registry.db";
// The database engine's settings file.
inline constexpr const char *kSettingsFile = "_ambx.ini";

// The daemon's engine settings: unless AMBX_INI_PATH names a folder, the
// engine reads "_ambx.ini" from the registry database's folder (the
// variable is set for it), and a missing file is made there, when the
// database is there, with a modest
// cache ("cache=33554432", 32 MiB) instead of the engine's default, which
// grows with the machine's memory. A file that cannot be made is left to
// the engine's defaults. Called before the engine starts, with one thread.
void UseRegistrySettings();

// Exit statuses of the program.
inline constexpr int kExitStopped = 0;     // orderly stop after SIGTERM
inline constexpr int kExitStartFailed = 1; // engine, workers, listener or fork failed
inline constexpr int kExitUsage = 2;       // the usage text was printed

extern int beginThreads;     // -b, workers made at start
extern int growThreads;      // -g, workers added at once when none is idle
extern int maxThreads;       // -m, most workers that may exist
extern int listenPortNumber; // -p, 0 = the local socket
extern int DebugLevel;       // -D, above 0 traces, above 1 per-packet traces
extern bool daemonize;       // -d
extern int DebugDaemon;      // 1 once daemonised: lines go to syslog
extern int listenSocket;     // the listening socket, -1 when none (main thread only)
extern bool acceptingConnections;

// How long a send on a connection may make no progress before it fails and
// the connection is given up. A client that sends requests but never reads
// its replies would otherwise hold a worker, and the channel's mutex, in
// sendmsg for ever, and the orderly stop would wait for it for ever. Far
// above anything an honest client that reads its replies would meet.
inline constexpr int kSendTimeoutMs = 30000;
// The time-out every channel sets on its socket: kSendTimeoutMs. Only a test
// daemon changes it, before CvregdMain.
extern int sendTimeoutMs;

// Set by the SIGTERM handler (any thread, async-signal context) and read by
// the accept loop and the worker pool. This is the daemon's own flag; the
// registry engine keeps a separate one.
extern std::atomic<bool> terminating;

// Guards the channel list, the worker pool and its waiters. Lock order:
// serverMutex, then a channel's m_mutex, then a worker's m_mutex.
extern std::mutex serverMutex;

// Live-object counters; the stop polls the first two once a second.
extern std::atomic<int> numServerReqObjects;
extern std::atomic<int> numSChannelObjects;
extern std::atomic<int> numIdleServerReqWaiterObjects;

// Logging of the daemon's own lines (printf formats, our own arguments only).
// Errors always, at LOG_INFO; traces at LOG_DEBUG when DebugLevel is above 0;
// per-packet traces when it is above 1. While DebugDaemon is 0 the text goes
// to standard error instead of syslog. Thread-safe.
void LogError(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogTrace(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogPacketTrace(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Every connection holds one descriptor (and one thread) for its whole life,
// so the daemon raises its soft RLIMIT_NOFILE to the hard limit at start;
// the hard limit is the administrator's to raise. Failures are ignored.
void RaiseDescriptorLimit();

// How long the accept loop waits before it accepts again after accept failed
// for want of descriptors or memory (EMFILE, ENFILE, ENOMEM, ENOBUFS). Such
// a shortage is logged once, when it begins.
inline constexpr int kAcceptRetryMs = 50;

// pthread_create for the daemon's own threads (workers, receive threads),
// which start with SIGTERM blocked so that the signal reaches the accept
// loop's wait, whichever thread creates them. Returns the error number, 0 on
// success.
int CreateDaemonThread(pthread_t *thread, void *(*routine)(void *), void *argument);

// Run by CvregdMain once the process is detached (when it is), before the
// engine starts; null: nothing. cvregd opens the component manager there.
extern void (*startHook)();

// Parses the command line into the settings. Returns true when the daemon may
// start; false after printing the usage text on standard output.
bool ParseOptions(int argc, char **argv);

// Detaches the process (two forks, setsid, working directory, umask 022,
// descriptors 0-2 on "/dev/null", syslog). The first parent does not return:
// it waits until the daemon reports its start (ReportStartStatus), writes
// the reason of a failed start on its own standard error (the daemon's is
// gone by then, and syslog may be missing) and exits with that status; so
// does a failed fork. pname is not used.
void DaemonInit(const char *pname);

// Says why the start failed: "cvregd: cannot start: <reason>" on standard
// error in the foreground; once daemonised, to syslog and, with the next
// ReportStartStatus, to the waiting first parent. The first reason of a
// start is kept.
void NoteStartFailure(const std::string &reason);

// Tells a waiting first parent how the start went (0 listening, else the exit
// status and the reason noted), once; does nothing when the process was not
// daemonised. A failed start reports only once it has released everything
// it took, the database above all, so that a start right after the parent's
// exit does not find it still held.
void ReportStartStatus(int status);

// SIGTERM: writes "CVRegD received SIGTERM signal\n" to descriptor 1, sets
// terminating and wakes the accept loop. Async-signal-safe.
void SigTermHandler(int signum);

// Installs SIGPIPE ignoring and the SIGTERM handler with its wake-up pipe,
// and blocks SIGTERM in the calling (main) thread, and so in every thread it
// starts later: the accept loop opens it only while it waits. Returns 0 or -1.
int InstallSignalHandling();

// Opens, binds and listens on the listening socket and accepts connections
// until SIGTERM. Returns 0 after an orderly end, -1 when the listener could
// not be opened, bound or listened on (or another daemon answers on the
// socket path), with the reason noted (NoteStartFailure).
int ServiceConnections();

// The listener: a TCP stream socket when listenPortNumber is not 0, else a
// local stream socket; -1 on failure (errno set).
int OpenSocket();

// Binds the listener: TCP to 127.0.0.1 and listenPortNumber with address
// reuse on; local to the socket path with mode 0777, after replacing a stale
// socket file. Returns 0, or -1 (errno set; EADDRINUSE when another daemon
// answers on the path).
int BindSocket(int socketToBind);

// Makes, lists and starts the channel of one accepted connection, under
// serverMutex; the connection is closed when that fails.
void StartChannel(int connSocket);

// Accepts one pending connection; the accepted socket or -1 (errno set).
int AcceptConnection(int acceptPendingSocket);

// The whole program: options, start, serve, stop. Returns the exit status.
int CvregdMain(int argc, char **argv);

} // namespace cvregd

#endif
