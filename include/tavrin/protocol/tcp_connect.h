/// @file
/// @brief The TCP client connection task.
#ifndef TAVRIN_PROTOCOL_TCP_CONNECT_H
#define TAVRIN_PROTOCOL_TCP_CONNECT_H

#include <apr_poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tavrin/common/apr_socket.h"
#include "tavrin/common/export.h"
#include "tavrin/common/mutex.h"
#include "tavrin/protocol/base_protocol.h"
#include "tavrin/protocol/stream_reader.h"
#include "tavrin/protocol/tls_options.h"
#include "tavrin/task/task.h"

namespace Tavrin {

class ByteSource;
class TlsLayer;

/// A non-blocking TCP client connection that runs on a TaskScheduler thread.
/// It connects, tells its BaseProtocol every state change, runs its root
/// reader's parse() whenever the socket is readable, gives readers and writers
/// locked access to the socket, reconnects by itself when asked to and can drop
/// a connection that stays silent too long.
///
/// States (_state):
/// @code{.unparsed}
///   18 IDLE -(connect; the scheduler starts it)-> 11 CONNECTING, 10 or 16
///   11 -(socket writable)-> 10 CONNECTED -(input or hang-up)-> 13 READABLE
///   11 -(connect time-out)-> 14 RECONNECT: renewed, tried again at once when
///      auto-reconnect is set
///   any -(poll error)-> 15 CLOSED; 13 -(reader saw end of stream)-> 15;
///   13 -(reader saw a receive error)-> 16 FAILED; 10/13 -(silence beyond the
///      time-out, when the protocol asked for it)-> 15
///   15/16 -> renewed (18) and, with auto-reconnect, 14 until the reconnect
///      delay has passed, then tried again
///   any -(disconnect)-> 19 DISCONNECTED; 19 -(renew)-> 18
/// @endcode
/// The protocol is told (notifyStateChanged, protocol lock held) about 10, 11,
/// 14, 15 and 16; not about 13, nor about the 18 and 14 that follow 15/16 at
/// once (that 14 is told when the reconnect delay ends, just before the next
/// attempt).
///
/// TLS (setTls()): once the TCP connect has completed the connection stays in
/// STATE_CONNECTING while the TLS handshake runs, step by step on the
/// scheduler thread as the socket becomes readable or writable (the connect
/// time-out covers the handshake too); STATE_CONNECTED is told once the
/// server's certificate was accepted. From then on SocketRecv() and
/// SocketSend() carry application data through TLS, so every reader and
/// writer works unchanged; bytes OpenSSL holds already decrypted are parsed
/// without waiting for the socket. A failed handshake ends in STATE_FAILED
/// with getTlsFailure() telling why. disconnect() and a renewal send
/// close_notify.
///
/// Life cycle: construct with the protocol and the root reader (the reader
/// receives ATTACH_CONNECTION at once, and ATTACH_RESET on the scheduler thread
/// at the start of every connect attempt, the first one and every reconnect,
/// so that nothing half-read from one connection is taken for the beginning of
/// the next), optionally attach writers, connect();
/// write requests once state() is STATE_CONNECTED; disconnect() to stop;
/// destroy() to end: a connection is never deleted directly. After destroy()
/// returns, no callback of this connection runs or will start, and the
/// protocol and the reader (which the connection does not own) may be deleted.
///
/// Threads: the Task callbacks and the reader's parse() run on the scheduler
/// thread. connect, disconnect, renew, destroy, the socket operations, the
/// setters and the getters may be called from any thread; destroy() must not
/// be called from a scheduler thread (it waits for the deletion there). The
/// socket lock serialises every use of the socket, so a writer thread may send
/// while the scheduler thread receives. Lock order: protocol lock before
/// socket lock, never the reverse.
class TAVRIN_API TcpConnect : private Task {
public:
  /// The connection's states (transitions in the table above). The numbers
  /// are stable; tcpStateName() names them.
  enum _state {
    /// Connected: the socket is polled for input and writers may send.
    STATE_CONNECTED = 10,
    /// A non-blocking connect is in progress: the socket is polled for output
    /// and the connect time-out is armed.
    STATE_CONNECTING = 11,
    /// Input or hang-up was reported; the root reader parses. The protocol is
    /// not told about this state.
    STATE_READABLE = 13,
    /// The attempt was given up (connect time-out) or, after STATE_CLOSED or
    /// STATE_FAILED with auto-reconnect, the next attempt waits for the
    /// reconnect delay.
    STATE_RECONNECT = 14,
    /// The peer closed, the poll reported an error, or the silence time-out
    /// passed.
    STATE_CLOSED = 15,
    /// The connect or a receive failed, or the socket could not be polled.
    STATE_FAILED = 16,
    /// A fresh socket, not connected: the only state in which connect() acts.
    STATE_IDLE = 18,
    /// Stopped by disconnect(): changeState() does nothing until renew().
    STATE_DISCONNECTED = 19,
  };

  /// Why the last attempt ended (getEnd()). The numbers are stable.
  enum class EndCause : std::uint8_t {
    /// Not ended: no attempt yet, or the current one has not ended.
    None = 0,
    /// A receive met the end of the stream: the peer closed.
    PeerClosed = 1,
    /// A receive failed, or the poll reported the socket's error (a reset
    /// comes either way); End::error holds it (ECONNRESET, ...).
    ReceiveError = 2,
    /// Nothing came for longer than the silence time-out (setFixedTimeoutTime()).
    SilenceTimeout = 3,
    /// The connect was refused (ECONNREFUSED).
    ConnectRefused = 4,
    /// The connect failed otherwise (host lookup, unreachable, ...); End::error
    /// holds its status.
    ConnectFailed = 5,
    /// The connect (with TLS: and the handshake) outlasted the connect time-out.
    ConnectTimeout = 6,
    /// The TLS handshake failed or the server's certificate was refused
    /// (getTlsFailure() says why).
    TlsFailed = 7,
    /// The poll reported an error the socket does not name, or the socket
    /// could not be polled.
    PollError = 8,
    /// The reader ended the connection without a receive having ended it (it
    /// gave up on what it received).
    ReaderStopped = 9,
    /// disconnect() stopped it.
    Disconnected = 10,
  };
  /// An end and its status: an APR status, which for a failed system call is
  /// its errno (0 when the cause has none).
  struct End {
    EndCause cause = EndCause::None; ///< Why.
    int error = 0;                   ///< The status, or 0.
  };

  /// Default connect time-out (setConnectTimeout()), microseconds.
  static constexpr std::int64_t DEFAULT_CONNECT_TIMEOUT = 15000000;
  /// Default reconnect delay (setReconnectDelay()), microseconds.
  static constexpr std::int64_t DEFAULT_RECONNECT_DELAY = 3000000;
  /// Default silence allowed (setFixedTimeoutTime()), microseconds.
  static constexpr std::int64_t DEFAULT_RW_TIMEOUT = 15000000;

  /// Builds the first socket, takes a reference on the task manager (creating
  /// it and its scheduler threads on first use), sends `reader` (may be null)
  /// ATTACH_CONNECTION and reads protocol->GetIsNeedRWTimeOut() once, all on
  /// the calling thread. `protocol` and `reader` are not owned and must
  /// outlive the connection (until destroy() returns). REQUIRES: `protocol`
  /// not null (with none the state never leaves STATE_IDLE). `name` (null:
  /// empty) is copied, cut to Task::NAME_SIZE - 1 characters.
  TcpConnect(BaseProtocol* protocol, StreamReader* reader, const char* name);

  TcpConnect(const TcpConnect&) = delete;
  TcpConnect& operator=(const TcpConnect&) = delete;

  /// Stores autoReconnect (always). In STATE_IDLE only: stores host and port
  /// (cut to 16 bits) and asks the task manager to start the connection on
  /// scheduler `schedulerIndex` (-1: the scheduler it already lives on, or
  /// round robin when it has none). The connect itself happens on that
  /// scheduler thread. In any other state nothing else happens. Any thread.
  /// `host` is copied; a host name is looked up on the scheduler thread at
  /// every attempt (blocking that thread, under the socket lock, for the
  /// lookup), so callers that can pass a numeric address do.
  void connect(const char* host, unsigned int port, bool autoReconnect, int schedulerIndex);
  /// Clears auto-reconnect, moves to STATE_DISCONNECTED without telling the
  /// protocol, stops polling and timers and shuts the socket down. Nothing
  /// when already disconnected. Only renew() leads back to STATE_IDLE.
  void disconnect();
  /// Stops polling and timers, moves to STATE_IDLE and replaces the socket by a
  /// fresh non-blocking one (the old one is closed). The protocol is not
  /// told. Any thread; the way back from STATE_DISCONNECTED before a new
  /// connect().
  void renew();
  /// Detaches the protocol (no callback follows once this returns), clears
  /// auto-reconnect, has the scheduler thread delete the connection and waits
  /// for that, then releases the task manager reference (when it was
  /// the last one, the task manager is deleted too and its scheduler threads
  /// joined). The object is gone when destroy() returns. Not from a
  /// scheduler thread (so not from a callback).
  void destroy();

  /// The current state, read without a lock; any thread. It may change right
  /// after the read (on the scheduler thread or through another caller).
  _state state() const { return m_state.load(std::memory_order_acquire); }
  /// The host text given to the last connect() that acted. The pointer stays
  /// valid until a later connect() stores another host; a caller that may race
  /// with such a connect() takes getHostText() instead.
  const char* getHost() { return m_host.c_str(); }
  /// A copy of the host text, taken under the socket lock.
  std::string getHostText();
  /// The port given to the last connect() that acted (0 before it); any
  /// thread.
  unsigned short getPort() const { return m_port.load(std::memory_order_acquire); }

  /// One receive under the socket lock: *length is the room in, the bytes
  /// received out. Returns the APR status: APR_EOF (or success with 0 bytes)
  /// at end of stream, the EAGAIN family when nothing is there yet (the
  /// socket never blocks); APR_EINVALSOCK, moving nothing, when there is no
  /// socket. Readers call it from parse() on the scheduler thread. Within a
  /// parse during which another thread's renew() replaced the socket, it
  /// returns the EAGAIN family with nothing read: that parse's stream has
  /// ended, and the fresh socket is not part of it.
  int SocketRecv(char* buffer, size_t* length);
  /// One send under the socket lock: *length is the bytes to send in, the
  /// bytes sent out (possibly fewer). Returns the APR status: the EAGAIN
  /// family when the socket cannot take more now (it never blocks), EPIPE
  /// rather than a signal when the peer has gone; APR_EINVALSOCK, moving
  /// nothing, when there is no socket. Writers call it from any thread.
  int SocketSend(const char* buffer, size_t* length);

  /// Moves to `state` and acts on it (see the table above). Does nothing once
  /// disconnected or destroyed, nor from a parse during which another
  /// thread's renew() replaced the socket (see SocketRecv()). Readers call it with
  /// STATE_CLOSED or STATE_FAILED from parse().
  void changeState(_state state);
  /// Records a sign of life for the silence time-out (only when the protocol
  /// asked for it). Readers call it after each successful receive.
  void updateLastSignal();
  /// True when the protocol asked for the silence time-out and the last sign
  /// of life is older than the time-out.
  bool IsTimeout() const;
  /// The silence allowed, in microseconds (default DEFAULT_RW_TIMEOUT); any
  /// thread. Not clamped: a negative value counts any silence as too long.
  /// On a connection placed on a scheduler it also (re)joins the periodic
  /// time-out check, whatever the state.
  void setFixedTimeoutTime(std::int64_t timeout);
  /// The silence allowed, in microseconds; any thread.
  std::int64_t getFixedTimeoutTime() const { return m_timeout.load(std::memory_order_acquire); }

  /// How long a connect may stay in STATE_CONNECTING before it is given up
  /// (default DEFAULT_CONNECT_TIMEOUT) and how long a closed or failed
  /// connection waits before the next attempt when auto-reconnect is set
  /// (default DEFAULT_RECONNECT_DELAY); microseconds, negative values count as
  /// 0. A change applies from the next time the timer is armed. Any thread.
  void setConnectTimeout(std::int64_t timeout);
  /// The connect time-out, microseconds; any thread.
  std::int64_t getConnectTimeout() const {
    return m_connectTimeout.load(std::memory_order_acquire);
  }
  /// The reconnect delay, microseconds (see setConnectTimeout()); any thread.
  void setReconnectDelay(std::int64_t delay);
  /// The reconnect delay, microseconds; any thread.
  std::int64_t getReconnectDelay() const {
    return m_reconnectDelay.load(std::memory_order_acquire);
  }

  /// The TLS settings from the next connect attempt on (TlsOptions::enabled
  /// false: plain TCP, the default). Any thread; an attempt under way keeps
  /// the settings it started with.
  void setTls(const TlsOptions& options);
  /// Whether the connection speaks TLS (the last setTls()); any thread.
  bool usesTls() const { return m_tlsEnabled.load(std::memory_order_acquire); }
  /// Why this attempt's TLS failed: set before the protocol is told
  /// STATE_FAILED for a failed handshake (or a rejected certificate or pin),
  /// and when a receive met a connection cut without close_notify (kind
  /// Cut); cleared when the next attempt starts. Any thread.
  TlsFailure getTlsFailure();
  /// Handshakes completed, and of those the ones that resumed an earlier
  /// session (a reconnect to the same server); any thread.
  std::uint64_t getTlsHandshakes() const { return m_tlsHandshakes.load(std::memory_order_acquire); }
  /// See getTlsHandshakes().
  std::uint64_t getTlsResumptions() const {
    return m_tlsResumptions.load(std::memory_order_acquire);
  }

  /// Why the last attempt ended: set where the connection decides it, before
  /// the protocol is told the state (STATE_CLOSED, STATE_FAILED, the
  /// STATE_RECONNECT of a connect time-out) and by disconnect(); cleared when
  /// the next attempt starts. The reconnect delay's STATE_RECONNECT keeps the
  /// end before it. Any thread.
  End getEnd() const;
  /// A short name for `cause` ("peer closed", "silence time-out", ...).
  static const char* endCauseName(EndCause cause);

  /// Whether a closed or failed connection tries again by itself: stored by
  /// every connect(), cleared by disconnect() and destroy(). Any thread.
  bool getAutoReconnect() const { return m_autoReconnect.load(std::memory_order_acquire); }
  /// Index of the scheduler the connection lives on; -1 before the first
  /// connect().
  int getSchedulerIndex();

private:
  /// Attaches a replacement for the socket's receives and sends (the
  /// library's own tests; not part of the installed interface).
  friend class ByteSourceHook;

  /// Deleted by the scheduler thread after destroy() (or by destroy() itself
  /// when the connection was never placed on a scheduler).
  virtual ~TcpConnect();

  /// ---- Task callbacks, on the scheduler thread ----
  bool execute(const apr_pollfd_t* event) override;
  bool notifyExpires() override;
  void notifyError() override;
  /// The silence time-out: checked when its deadline (the last sign of life
  /// plus the silence allowed, set when the connection joins the check) has
  /// come; a sign of life since then sets the next deadline from it.
  bool CheckTimeoutEvent() override;

  /// Socket-locked registrations of the current socket.
  void setHost(const char* host, unsigned short port);
  apr_status_t registerNetworkEvent(int events);
  void unregisterNetworkEvent();
  apr_status_t updateNetworkEvent(int events);
  using Task::registerNetworkEvent;
  using Task::unregisterNetworkEvent;
  using Task::updateNetworkEvent;

  /// Calls protocol->notifyStateChanged() under the protocol lock, when the
  /// protocol is still set.
  void notify();
  /// Sends the reader ATTACH_RESET: at the start of every connect attempt, on
  /// the scheduler thread, before the socket's connect.
  void resetReader();
  /// Whether the state is still `expected` (read under the protocol lock).
  bool stillIn(_state expected);
  /// Unregisters the socket, the timer and the timeout event.
  void dropRegistrations();
  /// renew() only while the state is still `expected`; false, changing
  /// nothing, when a disconnect() or renew() came first.
  bool renewFrom(_state expected);
  /// Under the socket lock: a fresh non-blocking socket for the old one
  /// (none while a byte source stands in for it).
  void replaceSocket();
  /// Under the socket lock: a new non-blocking socket in m_socket.
  void makeSocketLocked();
  /// On a scheduler thread other than the connection's own.
  bool leftBehind();
  /// Arms the time event `delay` microseconds from now (see tcp_connect.cpp).
  void armTimer(std::int64_t delay);
  void disarmTimer();
  bool placed() { return getScheduler() != nullptr; }
  /// On the thread running a parse of this connection whose socket another
  /// thread has replaced since the parse began.
  bool inStaleParse() const;

  /// changeState(), with the end it is for (STATE_CLOSED, STATE_FAILED,
  /// STATE_RECONNECT): the place that decides the end names it.
  void endAs(_state state, EndCause cause, int error = 0);

  /// ---- TLS, on the scheduler thread ----
  /// The TCP connect has completed: starts the handshake (or, without TLS,
  /// moves to STATE_CONNECTED).
  void connected();
  /// One handshake step: waits for the socket as OpenSSL asks, or ends in
  /// STATE_CONNECTED or STATE_FAILED.
  void handshakeStep();
  /// After a parse: while bytes are held above the socket (OpenSSL's, or the
  /// read-ahead of a plain socket) and the reader takes them, parses again;
  /// what is left is parsed on the next scheduler turn.
  void drainHeld(std::uint64_t generation);
  /// Whether a receive now would return something without the socket (under
  /// the socket lock), and the bytes handed out from above it so far.
  bool bytesHeld(std::uint64_t* taken);
  /// SocketRecv on a plain socket, under the socket lock: see kReadAhead in
  /// the implementation.
  int receivePlainLocked(char* buffer, size_t* length);
  /// Under the socket lock: close_notify (when the connection is up) and the
  /// layer gone.
  void dropTlsLocked(bool notifyPeer);

  AprTcpSocket* m_socket = nullptr; // socket lock
  /// When set, receives and sends go to it instead of the socket, and it
  /// is told when the socket is replaced; socket lock.
  ByteSource* m_source = nullptr;
  /// Counts the sockets replaced (changed under the socket lock): a parse
  /// knows whether another thread has replaced its socket meanwhile.
  std::atomic<std::uint64_t> m_socketGeneration{0};
  std::string m_host; // socket lock
  std::atomic<unsigned short> m_port{0};
  std::atomic<bool> m_autoReconnect{false};
  std::atomic<_state> m_state{STATE_IDLE};
  StreamReader* m_reader = nullptr;
  Mutex m_protocolLock;
  BaseProtocol* m_protocol; // protocol lock
  Mutex m_socketLock;
  std::atomic<std::int64_t> m_lastSignal{0};
  bool m_needRWTimeout = false;
  std::atomic<std::int64_t> m_timeout{DEFAULT_RW_TIMEOUT};
  std::atomic<std::int64_t> m_connectTimeout{DEFAULT_CONNECT_TIMEOUT};
  std::atomic<std::int64_t> m_reconnectDelay{DEFAULT_RECONNECT_DELAY};
  /// When the armed timer is due (scheduler clock); 0 when none is armed.
  std::atomic<std::int64_t> m_timerDue{0};
  /// Held by every scheduler callback: execute waits for it; notifyExpires
  /// and CheckTimeoutEvent, called under the scheduler's time-event and
  /// time-out locks, only try it and come round again on a later turn.
  /// connect takes it to move the connection to another scheduler only once
  /// the old one has let go of it.
  Mutex m_callbackLock;

  TlsOptions m_tlsOptions;        // socket lock
  TlsLayer* m_tlsLayer = nullptr; // socket lock; the current socket's
  TlsFailure m_tlsFailure;        // socket lock
  std::atomic<bool> m_tlsEnabled{false};
  std::atomic<bool> m_handshaking{false};
  /// A parse was asked for through the scheduler's request queue (the bytes
  /// held above the socket); scheduler thread.
  std::atomic<bool> m_heldRerun{false};
  bool m_insecureWarned = false; // scheduler thread
  std::atomic<std::uint64_t> m_tlsHandshakes{0};
  std::atomic<std::uint64_t> m_tlsResumptions{0};
  /// getEnd(), packed (cause << 32 | error).
  std::atomic<std::uint64_t> m_end{0};
  /// The end named by endAs() for the changeState() it calls; scheduler thread.
  std::atomic<std::uint64_t> m_pendingEnd{0};
  /// How the last receive ended the stream (end of stream or an error),
  /// packed; 0 while receives succeed. Set under the socket lock.
  std::atomic<std::uint64_t> m_receiveEnd{0};
  /// Bytes a receive on the plain socket took beyond what its caller asked
  /// for, [m_aheadBegin, m_aheadEnd) of m_ahead (allocated at the first
  /// small receive); the next receives take them first. Socket lock.
  char* m_ahead = nullptr;
  std::size_t m_aheadBegin = 0;
  std::size_t m_aheadEnd = 0;
  /// Bytes handed out from m_ahead so far (the drain sees whether a parse
  /// took any). Socket lock.
  std::uint64_t m_aheadTaken = 0;
  /// Receives on the socket in a row that filled their caller's room (more
  /// was likely waiting); the read-ahead is used from the second on. Socket
  /// lock.
  unsigned m_fullReceives = 0;
};

} // namespace Tavrin

#endif
