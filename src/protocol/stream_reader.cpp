/*
 * Holds StreamReader's shared machinery: the attached buffer, a slot-indexed list of owned child
 * readers, and the Report that records an HTTP head and the first reason parsing stopped.
 * handleBaseNotification clears the Report on ATTACH_RESET and takes a new base buffer on
 * ATTACH_BUFFER. Every child pointer stored in a list is owned by that list, and is deleted when
 * its slot is replaced or the list is cleared.
 */
#include "tavrin/protocol/stream_reader.h"

#include <cstdio>
#include <cstring>

#include "readers/http_head.h"
#include "tavrin/common/log.h"

namespace Tavrin {

StreamReader::StreamReader(BaseProtocol* protocol, const char* type)
    : m_protocol(protocol), m_type(type) {}

StreamReader::~StreamReader() = default;

// Moves only the current buffer; the base buffer and length taken from ATTACH_BUFFER stay as they
// were.
void StreamReader::setBuffer(const char* buffer, unsigned int length) {
  m_buffer = const_cast<char*>(buffer);
  m_bufferLength = length;
}

void StreamReader::handleBaseNotification(Message* message) {
  if (message != nullptr && message->code == MSG_ATTACH && message->subCode == ATTACH_RESET) {
    m_report = Report();
    return;
  }
  // Messages that are neither a reset nor a buffer attachment are ignored.
  if (message == nullptr || message->code != MSG_ATTACH || message->subCode != ATTACH_BUFFER) {
    return;
  }
  m_buffer = static_cast<char*>(message->data);
  m_baseBuffer = m_buffer;
  m_bufferLength = message->length;
  m_baseLength = message->length;
}

bool StreamReader::composeChildReader(int slot, ChildList& children, StreamReader* reader) {
  if (slot < 0 || slot >= MAX_SLOT) {
    log_warnx("The type id of reader is out of range: %d\n", slot);
    return false;
  }
  const size_t index = static_cast<size_t>(slot);
  // The list grows to slot + 1 entries padded with null, so slot 5 on an empty list gives six
  // entries with five of them null.
  if (index >= children.size()) {
    if (slot >= LARGE_SLOT) {
      log_warn("The type id of reader is large\n");
    }
    children.resize(index + 1, nullptr);
  }
  // Storing the pointer already in the slot changes nothing, so a child is never deleted while it
  // is still stored.
  if (children[index] != reader) {
    delete children[index];
    children[index] = reader;
  }
  return true;
}

void StreamReader::forwardToChildren(const ChildList& children, Message* message) {
  // By index: a child's handling may not grow this list, but indexing stays
  // valid even if it did.
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i] != nullptr) {
      children[i]->notify(message);
    }
  }
}

void StreamReader::deleteChildren(ChildList& children) {
  for (StreamReader*& child : children) {
    delete child;
    child = nullptr;
  }
  children.clear();
}

// A null on either side never matches, not even two nulls.
bool StreamReader::sameType(const char* a, const char* b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

} // namespace Tavrin

namespace Tavrin {

void StreamReader::reportHead(int status, const char* text, std::size_t length) {
  Report report;
  report.status = status;
  if (text != nullptr) {
    report.head.assign(text, length);
    // The fields start after the status line.
    const std::size_t lineEnd = http_head::lineEnd(text, 0, length);
    report.contentType = http_head::fieldOnLine(text + lineEnd, length - lineEnd, "Content-Type");
    // Challenges count in an answer that asks for credentials, a Location in
    // one that sends the client elsewhere (or names what it made): each head
    // parse is made only where its field counts.
    if (status == 401 || status == 407) {
      report.challenges = http_head::headValues(report.head, "WWW-Authenticate");
    }
    if ((status >= 300 && status < 400) || status == 201) {
      const std::vector<std::string> location = http_head::headValues(report.head, "Location");
      if (!location.empty()) {
        report.location = location.front();
      }
    }
  }
  // The whole report is replaced, so any stop recorded earlier is cleared as well.
  m_report = std::move(report);
}

void StreamReader::reportStop(Stop stop, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  reportStopV(stop, format, arguments);
  va_end(arguments);
}

void StreamReader::reportStopV(Stop stop, const char* format, va_list arguments) {
  // Only the first stop is kept, and Stop::None never records one.
  if (m_report.stop != Stop::None || stop == Stop::None) {
    return;
  }
  m_report.stop = stop;
  // The stop text is cut to 511 characters, and a null format leaves it empty.
  char text[512] = "";
  if (format != nullptr) {
    va_list copy;
    va_copy(copy, arguments);
    std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
  }
  m_report.stopText = text;
}

} // namespace Tavrin
