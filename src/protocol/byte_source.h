// Where a TcpConnect's receives and sends go. By default that is the
// connection's own socket (with its TLS layer beneath, once one is set up);
// a ByteSource attached through ByteSourceHook takes its place, so that the
// readers, which only ever call SocketRecv(), SocketSend(), changeState(),
// state() and updateLastSignal(), run unchanged on bytes that come from
// memory: the unit tests and the fuzz drivers feed them that way, at the
// splits they choose, without a peer, a socket pair or a scheduler.
//
// Internal to the library and its tests: not installed.
#ifndef TAVRIN_SRC_PROTOCOL_BYTE_SOURCE_H
#define TAVRIN_SRC_PROTOCOL_BYTE_SOURCE_H

#include <cstddef>

#include "tavrin/common/export.h"

namespace Tavrin {

class BaseProtocol;
class StreamReader;
class TcpConnect;

// The connection calls every member under its socket lock, on the thread of
// the SocketRecv() or SocketSend() call (or of the renewal).
class ByteSource {
public:
  virtual ~ByteSource() = default;
  // As TcpConnect::SocketRecv(): *length is the room in, the bytes received
  // out. APR_SUCCESS with at least one byte; the EAGAIN family with none
  // when nothing is there yet; APR_EOF once the peer has closed; any other
  // status for a failed receive.
  virtual int recv(char* buffer, std::size_t* length) = 0;
  // As TcpConnect::SocketSend(): *length is the bytes offered in, the bytes
  // taken out.
  virtual int send(const char* buffer, std::size_t* length) = 0;
  // The connection replaced its socket (after a close or failure, or a
  // renew()): the stream so far has ended and a new one begins. Bytes not
  // received yet belong to the old stream.
  virtual void renewed() {}
};

// For a connection that is fed by its caller (the reader's parse() called
// directly), never connected nor placed on a scheduler. The source is not
// owned: it must outlive the connection or be detached first.
class TAVRIN_API ByteSourceHook {
public:
  // A new TcpConnect (as `new TcpConnect(protocol, reader, name)`) fed by
  // `source` from the start: it never makes a socket while the source is
  // attached, and every socket replacement (each verdict on the stream,
  // each renew(), the first one in the constructor included) is only told to
  // the source. End it with destroy() as any connection.
  static TcpConnect* create(BaseProtocol* protocol, StreamReader* reader, const char* name,
                            ByteSource* source);
  // Attaches `source` to `connection`, or with null gives it its own socket
  // again (a fresh one when it had none).
  static void attach(TcpConnect& connection, ByteSource* source);
};

} // namespace Tavrin

#endif
