/*
 * Builds the seed inputs of each reader fuzz driver, partly from the files under the data folder
 * and partly from fixed exchanges written here. Wire cases are turned into their raw bytes by
 * caseBytes, bodies are wrapped in an answer by httpAnswer, and chunk sizes are written by
 * hexSize. Every payload is then paired with each head of a list through makeInput, so a payload
 * given with five heads yields five inputs for that driver.
 */
#include "support/fuzz_seeds.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "support/reader_fuzz.h"

namespace tavrin_fuzz {

namespace {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, not an
// error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The "--- send" section of a wire case (tests/data/{http,live,playback}/*.case), its escapes
// decoded: \r \n \t \0 \\ and \xHH; the file's own line breaks are not bytes.
std::string caseBytes(const std::string& text) {
  std::string send;
  std::string section;
  std::size_t at = 0;
  // Splits the text on '\n', and a last line without a break is still taken. Lines starting with
  // '#' are skipped in any section, a line starting with "--- " names the section, and only lines
  // of the send section are kept, joined with nothing between them, so `GET / HTTP/1.1\r\n` and
  // `Host: a\r\n` on two lines become one string.
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("#", 0) == 0) {
      continue;
    }
    if (line.rfind("--- ", 0) == 0) {
      section = line.substr(4);
      continue;
    }
    if (section == "send") {
      send += line;
    }
  }
  // Second pass: backslash r and n give CR and LF, t a tab, 0 a NUL, and x with two hex digits the
  // byte of that value. Any other escaped character stands for itself, and a backslash as the very
  // last character is kept as is.
  std::string out;
  for (std::size_t i = 0; i < send.size(); ++i) {
    if (send[i] != '\\' || i + 1 >= send.size()) {
      out += send[i];
      continue;
    }
    const char c = send[++i];
    if (c == 'r') {
      out += '\r';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == '0') {
      out += '\0';
    } else if (c == 'x' && i + 2 < send.size()) {
      out += static_cast<char>(std::stoi(send.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A whole 200 answer whose Content-Length is the body's size, so a reader can tell where the body
// ends.
std::string httpAnswer(const std::string& type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Lower-case hex with no prefix, the form of a chunk size: hexSize(20) gives "14".
std::string hexSize(std::size_t size) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", size);
  return text;
}

// The values handed to makeInput ahead of a payload; each Head paired with a payload yields one
// seed input.
struct Head {
  std::uint8_t options;
  std::uint8_t pieceLimit;
  std::uint16_t seed;
};

} // namespace

std::map<std::string, std::vector<std::string>> seedInputs(const std::string& data) {
  std::map<std::string, std::vector<std::string>> seeds;
  // Appends one input per head, all with the same payload, to the driver's list; the map creates
  // the list on first use.
  auto add = [&](const std::string& driver, const std::vector<Head>& heads,
                 const std::string& payload) {
    for (const Head& head : heads) {
      seeds[driver].push_back(makeInput(head.options, head.pieceLimit, head.seed, payload));
    }
  };

  // The same five heads serve every HTTP wire case and the keep-alive seeds.
  const std::vector<Head> socketHeads = {
      {0x01, 0, 0}, {0x01, 1, 0}, {0x3f, 16, 7}, {0x21, 200, 3}, {0x41, 12, 11}};
  for (const auto& file : loadInputs(data + "/http")) {
    add("http_client_reader", socketHeads, caseBytes(file.second));
  }
  // The multipart body is used twice: wrapped in an HTTP answer for the HTTP reader, and bare for
  // the MIME reader.
  const std::string frames = readFile(data + "/mime/frames.mpart");
  add("http_client_reader", {{0x01, 0, 0}, {0x3f, 140, 1}},
      httpAnswer("multipart/mixed; boundary=frame", frames));
  // Each XML file seeds two drivers: as the body of an answer, and as bare XML under four heads.
  for (const auto& file : loadInputs(data + "/xml")) {
    add("http_client_reader", {{0x01, 8, 0}}, httpAnswer("application/xml", file.second));
    add("xml_reader", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, file.second);
  }

  const std::vector<Head> mimeHeads = {{0x03, 0, 0}, {0x03, 1, 0}, {0x1f, 32, 5}, {0x23, 0, 0}};
  add("mime_client_reader", mimeHeads, frames);
  // A minimal multipart body: one part with boundary b, closed by its final delimiter.
  add("mime_client_reader", mimeHeads,
      "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\nABCD\r\n--b--");

  // Keep-alive seeds: the first has more bytes after the answer head, the second has a lone
  // last-chunk marker before it.
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\n";
  add("keep_alive_client_reader", socketHeads, answer + "12\r\n\r\n\r\n\r\n345\r\n\r\n7");
  add("keep_alive_client_reader", socketHeads, "0\r\n\r\n" + answer + "1\r\n\r\n");

  const std::vector<Head> zoHeads = {{0, 0, 0}, {0, 1, 0}, {0, 8, 9}};
  add("zo_protocol_reader", zoHeads, "{\"result\":0,\"list\":[{\"id\":1},{\"id\":2}]}");
  // sizeof minus one keeps the NUL in the middle and the bytes after it, where a conversion from a
  // C string would stop at the NUL; only the array's own terminator is left out.
  static const char kTrailing[] = "{\"open\":{}}\r\n\0trailing";
  add("zo_protocol_reader", zoHeads, std::string(kTrailing, sizeof kTrailing - 1));
  add("zo_protocol_reader", zoHeads, "[1,2]");

  // Live streams: parts, a chunked part stream, a framed-protocol body, a
  // part stream framed by Content-Length followed by another answer.
  const std::vector<Head> liveHeads = {
      {0x01, 0, 0}, {0x01, 1, 0}, {0x37, 16, 7}, {0x61, 200, 3}, {0x41, 12, 11}};
  const std::string liveParts =
      "--b\r\nContent-Type: image/jpeg\r\nTime: 5\r\nIsKeyFrame: true\r\nFile-Name: a.jpg\r\n"
      "Content-Length: 4\r\n\r\nABCD\r\n--b\r\nContent-Type: application/octet-stream\r\n"
      "Config-Type: server id=7\r\nLast: true\r\nContent-Length: 3\r\n\r\nxyz\r\n"
      "--b\r\nContent-Type: text/xml\r\nContent-Length: 4\r\n\r\n<a/>\r\n--b--\r\n";
  const std::string multipartHead =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n";
  add("zo_stream_reader", liveHeads, multipartHead + "\r\n" + liveParts);
  // The Content-Length covers exactly the parts, so the 404 answer that follows begins right where
  // the body ends.
  add("zo_stream_reader", liveHeads,
      multipartHead + "Content-Length: " + std::to_string(liveParts.size()) + "\r\n\r\n" +
          liveParts + "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
  // The parts are split into two chunks: 1e is the hex size of the first 30 bytes, and hexSize
  // gives the size of the rest.
  add("zo_stream_reader", liveHeads,
      multipartHead + "Transfer-Encoding: chunked\r\n\r\n1e\r\n" + liveParts.substr(0, 30) +
          "\r\n" + hexSize(liveParts.size() - 30) + "\r\n" + liveParts.substr(30) +
          "\r\n0\r\n\r\n");
  // A JSON body in chunks of five bytes and two bytes, sent with no Transfer-Encoding header.
  add("zo_stream_reader", liveHeads,
      "HTTP/1.1 200 OK\r\nContent-Type: "
      "application/json\r\n\r\n5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n");
  // And the live wire cases.
  for (const auto& file : loadInputs(data + "/live")) {
    add("zo_stream_reader", liveHeads, caseBytes(file.second));
  }

  // Playback: a part stream with the fixed boundary, then XML answers with
  // Content-Length and chunked.
  const std::vector<Head> playbackHeads = {
      {0x01, 0, 0}, {0x01, 1, 0}, {0x33, 16, 7}, {0x61, 200, 3}, {0x41, 12, 11}};
  const std::string playbackParts =
      "--myboundary\r\ncontent-type: video/h264\r\ntime: 9\r\nisKeyFrame: true\r\n"
      "File-Name: r.264\r\ncontent-Length: 5\r\n\r\nvideo\r\n--myboundary\r\n"
      "content-type: application/octet-stream\r\ncontent-Length: 2\r\n\r\nos\r\n"
      "--myboundary--\r\n";
  const std::string xmlAnswer =
      "<nextTransactionResponse><transactionList><item><startTime>1</startTime><endTime>2"
      "</endTime><content>YWJj</content></item></transactionList></nextTransactionResponse>";
  // One stream of three answers in turn: the part stream, the XML answer with Content-Length, then
  // the same XML chunked after its first 20 bytes.
  add("playback_reader_orvik", playbackHeads,
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=myboundary\r\n\r\n" +
          playbackParts + httpAnswer("text/xml", xmlAnswer) +
          "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n" +
          hexSize(20) + "\r\n" + xmlAnswer.substr(0, 20) + "\r\n" + hexSize(xmlAnswer.size() - 20) +
          "\r\n" + xmlAnswer.substr(20) + "\r\n0\r\n\r\n");
  // Starts with a Status line in place of an HTTP status line. Its Content-Length ends the body
  // right before a 404 answer.
  add("playback_reader_orvik", playbackHeads,
      "Status: 200\r\nContent-Type: multipart/mixed\r\nContent-Length: " +
          std::to_string(playbackParts.size()) + "\r\n\r\n" + playbackParts +
          "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\nnot "
          "found");
  // And the playback wire cases.
  for (const auto& file : loadInputs(data + "/playback")) {
    add("playback_reader_orvik", playbackHeads, caseBytes(file.second));
  }

  return seeds;
}

} // namespace tavrin_fuzz
