// Drivers that feed the stream readers arbitrary bytes split at arbitrary
// points, shared by the libFuzzer targets in fuzz/ and by the regression tests
// that replay what the targets found (tests/data/fuzz-regress/<driver>/).
#ifndef TAVRIN_TESTS_SUPPORT_READER_FUZZ_H
#define TAVRIN_TESTS_SUPPORT_READER_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavrin_fuzz {

// Every input is a head of kHeadSize bytes that steers the driver, then the
// payload (the bytes a peer sends). A shorter input is all head, with an
// empty payload; missing head bytes count as 0.
//   byte 0     option bits, per driver (below);
//   byte 1     piece limit: 0 the payload in one piece; 1..127 pieces of 1 to
//              n bytes; 128..255 pieces of 1 to (n - 127) * 64 bytes;
//   bytes 2-3  seed of the split points and of the driver's other choices.
constexpr std::size_t kHeadSize = 4;

// Each driver builds a fresh reader tree, feeds it the payload piece by piece
// as a peer would, answers its requests as a client does, reads every event's
// data and tears everything down. The result is empty, or a sentence saying
// how the reader misbehaved in terms the sanitizers cannot see (it stopped
// taking bytes that were waiting for it, it did not notice the end of the
// stream). Memory errors, leaks and undefined behaviour are left to the
// sanitizers: under AddressSanitizer the bytes of a reader's buffer that have
// not been received are poisoned (except, for HttpClientReader, the one right
// after them, where it writes the terminator of its syntax-error text), so
// reading them is reported.
//
// The socket readers run on a TcpConnect that is never connected and never
// placed on a scheduler: a MemorySource (support/memory_source.h) takes the
// place of its socket, the driver queues the pieces there and calls parse()
// itself, as the scheduler would while bytes are waiting.

// HttpClientReader. Options: 0x01 children (XmlReader in slot 0; a
// MimeClientReader with an XmlReader and a frame reader in slot 1); 0x02 some
// renew answers shorter than required; 0x04 some renew answers without a
// buffer; 0x08 some renew answers longer than required; 0x10 the peer closes
// after some pieces and the connection goes on with a fresh socket (the root
// gets ATTACH_RESET, as at every connect attempt); 0x20 the peer closes at the
// end; 0x40 after some pieces the stream ends unseen by the reader (bytes
// still waiting are lost) and a new one starts with ATTACH_RESET.
std::string runHttpClientReader(const std::uint8_t* data, std::size_t size);
// KeepAliveClientReader. Options: 0x04 some release requests unanswered;
// 0x10, 0x20 and 0x40 as for HttpClientReader.
std::string runKeepAliveClientReader(const std::uint8_t* data, std::size_t size);
// MimeClientReader pointed at the payload as a body that arrives piece by
// piece, as HttpClientReader points it. Options: 0x01 an XmlReader child;
// 0x02 a frame child; 0x04 restarts (CONTROL_EXPECT_BOUNDARY) between some
// pieces; 0x08 a declared body length beyond the payload; 0x10 a
// CONTROL_REPLACE_VALUES message between some pieces; 0x20 a body without
// declared length (the buffer length is what has arrived).
std::string runMimeClientReader(const std::uint8_t* data, std::size_t size);
// XmlReader on the payload as one complete body (it only ever sees complete
// bodies, so the piece limit is not used). Options, low two bits: 0 the
// ExtBufMgr allocator, 1 no allocator, 2 an allocator that never has a
// buffer, 3 one that fails every other request.
std::string runXmlReader(const std::uint8_t* data, std::size_t size);
// ZoProtocolReader pointed at every prefix of the payload that ends at a
// split point, then at the whole payload, as a parent re-points its child.
std::string runZoProtocolReader(const std::uint8_t* data, std::size_t size);

// ZoStreamReader on a socket. Options: 0x01 a child in slot 0 (an XmlReader,
// or with 0x08 a ZoProtocolReader); 0x02 every other buffer request fails;
// 0x04 a small maximum frame size; 0x10, 0x20 and 0x40 as for
// HttpClientReader. Content buffers are poisoned past the size asked for.
std::string runZoStreamReader(const std::uint8_t* data, std::size_t size);
// PlaybackReaderOrvik on a socket. Options: 0x01 an XmlReader child; 0x02,
// 0x10, 0x20 and 0x40 as for ZoStreamReader.
std::string runPlaybackReaderOrvik(const std::uint8_t* data, std::size_t size);

// The driver names (the folder names under tests/data/fuzz-regress/ and the
// target names fuzz_<name>) and their functions.
using Driver = std::string (*)(const std::uint8_t*, std::size_t);
const std::vector<std::pair<std::string, Driver>>& drivers();

// A head and a payload as one input.
std::string makeInput(std::uint8_t options, std::uint8_t pieceLimit, std::uint16_t seed,
                      const std::string& payload);

// Name and contents of every regular file in `folder`, sorted by name; empty
// when the folder does not exist.
std::vector<std::pair<std::string, std::string>> loadInputs(const std::string& folder);

// At most `pieces` pieces per input from now on (0: no cap, the default):
// pieces shorter than payload / pieces grow to that size. For fuzz targets,
// where one input in thousands of one-byte pieces costs as much as thousands
// of inputs; the replay tests run every input at its own splits.
void capPieces(std::size_t pieces);

// Takes a reference on the task manager for the life of the process, so that
// the connections the socket drivers build and destroy do not start and stop
// the scheduler threads for every input; the reference goes at exit. For fuzz
// targets.
void holdTaskManager();

} // namespace tavrin_fuzz

#endif
