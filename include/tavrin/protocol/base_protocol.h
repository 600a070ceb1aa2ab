/// @file
/// @brief The caller's receiver of connection state changes and read events.
#ifndef TAVRIN_PROTOCOL_BASE_PROTOCOL_H
#define TAVRIN_PROTOCOL_BASE_PROTOCOL_H

#include "tavrin/common/export.h"

namespace Tavrin {

class StreamReader;

/// Implemented by the client. One object receives everything about one
/// connection: its state changes (from the TcpConnect) and the read events of
/// every reader in the connection's reader tree.
///
/// Threads: both callbacks run on the connection's scheduler thread (a
/// PlaybackReaderOrvik may call notifyStateChanged from there too), never two
/// at once for one connection. The object must outlive the connection and its
/// readers: detach it with TcpConnect::destroy before deleting it.
class TAVRIN_API BaseProtocol {
public:
  /// A protocol without the silence time-out (GetIsNeedRWTimeOut() false).
  BaseProtocol() = default;
  /// needRWTimeout: the connection drops itself after a silence longer than
  /// its time-out (TcpConnect reads this once, when it is built).
  explicit BaseProtocol(bool needRWTimeout) : m_needRWTimeout(needRWTimeout) {}
  /// Copies the silence time-out flag; nothing ties the copy to a connection.
  BaseProtocol(const BaseProtocol& other) = default;
  /// Copies the silence time-out flag.
  BaseProtocol& operator=(const BaseProtocol& other) = default;
  /// Must not run while a connection may still call it (see the class).
  virtual ~BaseProtocol();

  /// The connection's state changed; read it with TcpConnect::state(). Called
  /// with the connection's protocol lock held: the callback may send on the
  /// connection (writers) and call connect, disconnect or renew, but must not
  /// call TcpConnect::destroy (it would wait for the scheduler thread it runs
  /// on). The extra call of a PlaybackReaderOrvik, after its receive moved
  /// the connection to STATE_CLOSED or STATE_FAILED, comes without that lock,
  /// when the state has usually moved on already (STATE_IDLE or
  /// STATE_RECONNECT).
  virtual void notifyStateChanged() = 0;
  /// A reader reports `event` (numbers per reader family, see the reader's
  /// header; reader->getType() tells the family). `data` belongs to the
  /// reader and is valid only during the call.
  virtual void notifyReadEvent(StreamReader* reader, int event, void* data) = 0;
  /// Whether a connection built with this protocol drops itself after a
  /// silence longer than its time-out (TcpConnect::setFixedTimeoutTime). Read
  /// once, by the TcpConnect constructor on the thread building it; a later
  /// change of the answer has no effect on that connection. The base returns
  /// the constructor's flag; an override may decide otherwise.
  virtual bool GetIsNeedRWTimeOut() { return m_needRWTimeout; }

private:
  bool m_needRWTimeout = false;
};

} // namespace Tavrin

#endif
