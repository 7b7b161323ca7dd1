// What a run keeps of one of the converter's output streams.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvessa {

class StreamKeeper {
public:
    static StreamKeeper everything();
    static StreamKeeper nothing();
    // At most limit bytes of the stream: its start and its end. Memory stays
    // within the limit however much the stream holds. SIZE_MAX keeps everything.
    static StreamKeeper bounded(std::size_t limit);

    // Callers that fill a buffer themselves may do so for everything().
    bool keeps_everything() const { return mode_ == Mode::everything; }
    std::string& whole() { return head_; }

    void add(std::string_view bytes);

    // The kept bytes. When some were left out, the start and the end stand on
    // either side of a line that says how many bytes are missing; a UTF-8
    // character cut at either edge is left out whole.
    std::string take();

private:
    enum class Mode { everything, nothing, bounded };
    StreamKeeper(Mode mode, std::size_t head_limit, std::size_t tail_limit)
        : mode_(mode), head_limit_(head_limit), tail_limit_(tail_limit) {}
    void add_to_tail(std::string_view bytes);

    Mode mode_;
    std::size_t head_limit_;
    std::size_t tail_limit_;
    std::size_t seen_ = 0;
    std::string head_;
    std::string tail_;  // ring buffer, allocated on first use
    std::size_t tail_start_ = 0;
    std::size_t tail_size_ = 0;
};

// The line put where bytes were left out, in the language of the messages.
std::string omission_mark(std::size_t omitted);

}  // namespace corvessa
