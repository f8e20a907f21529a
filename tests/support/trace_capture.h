// Captures the library's trace output while it lives: every tag is switched on and the stream
// goes to a file in a temporary directory. Tracing is off again afterwards.
#ifndef KORV_TRACE_CAPTURE_H
#define KORV_TRACE_CAPTURE_H

#include <string>

namespace korvtest {

class TraceCapture {
  public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    // Everything traced so far.
    std::string text() const;
    // True when some trace line ends with `message` (the text after the "T<n> " prefix).
    bool has_line(const std::string &message) const;

  private:
    std::string dir_;
    std::string path_;
};

} // namespace korvtest

#endif
