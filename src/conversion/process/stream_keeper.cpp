/*
 * Keeps all, none, or a bounded start and end of one byte stream. add() fills the head first and
 * passes only the overflow to a fixed-size ring buffer for the tail, while seen_ counts every byte
 * received. take() joins head and tail, and when bytes were dropped it puts an omission line
 * between them, trimming any UTF-8 character split at either edge.
 */
#include "conversion/process/stream_keeper.hpp"

#include <algorithm>
#include <cstdint>

namespace corvessa {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes at the end of text that start a UTF-8 character not complete there.
std::size_t cut_character_at_end(std::string_view text) {
    // Steps back over up to three continuation bytes to find the lead byte. For a text ending E2
    // 82, the lead E2 needs 3 bytes but only 2 are present, so 2 are cut.
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if (is_continuation(byte)) {
            continue;
        }
        // ASCII bytes, stray bytes and bytes from F8 up count as length 1, so they are never cut.
        const std::size_t length = byte >= 0xF8 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// Continuation bytes at the start of text (at most three: a character's tail).
std::size_t cut_character_at_start(std::string_view text) {
    std::size_t count = 0;
    while (count < 3 && count < text.size() && is_continuation(static_cast<unsigned char>(text[count]))) {
        ++count;
    }
    return count;
}

}  // namespace

std::string omission_mark(std::size_t omitted) {
    return "…（此处省略 " + std::to_string(omitted) + " 字节）…\n";
}

StreamKeeper StreamKeeper::everything() { return {Mode::everything, 0, 0}; }

StreamKeeper StreamKeeper::nothing() { return {Mode::nothing, 0, 0}; }

StreamKeeper StreamKeeper::bounded(std::size_t limit) {
    if (limit == SIZE_MAX) {
        return everything();
    }
    // The end usually says why a converter failed, the start what it was doing.
    const std::size_t head = limit / 2;
    // For example, a limit of 7 gives a 3-byte head and a 4-byte tail.
    return {Mode::bounded, head, limit - head};
}

void StreamKeeper::add(std::string_view bytes) {
    seen_ += bytes.size();
    switch (mode_) {
    case Mode::nothing:
        return;
    case Mode::everything:
        head_.append(bytes);
        return;
    case Mode::bounded:
        break;
    }
    // Once the head is full, to_head is 0 and the whole chunk goes to the tail.
    const std::size_t to_head = std::min(bytes.size(), head_limit_ - head_.size());
    head_.append(bytes.substr(0, to_head));
    bytes.remove_prefix(to_head);
    if (!bytes.empty() && tail_limit_ > 0) {
        add_to_tail(bytes);
    }
}

void StreamKeeper::add_to_tail(std::string_view bytes) {
    if (tail_.empty()) {
        tail_.resize(tail_limit_);
    }
    // A chunk at least as long as the tail replaces the whole ring with its last tail_limit_
    // bytes.
    if (bytes.size() >= tail_limit_) {
        bytes.copy(tail_.data(), tail_limit_, bytes.size() - tail_limit_);
        tail_start_ = 0;
        tail_size_ = tail_limit_;
        return;
    }
    // Take a limit of 4, a start of 0 and a size of 3, then add 2 bytes: one goes to index 3 and
    // one wraps to index 0, giving a start of 1 and a size of 4.
    std::size_t end = (tail_start_ + tail_size_) % tail_limit_;
    const std::size_t first = std::min(bytes.size(), tail_limit_ - end);
    bytes.copy(tail_.data() + end, first);
    bytes.copy(tail_.data(), bytes.size() - first, first);
    const std::size_t size = tail_size_ + bytes.size();
    if (size > tail_limit_) {
        tail_start_ = (tail_start_ + size - tail_limit_) % tail_limit_;
    }
    tail_size_ = std::min(size, tail_limit_);
}

std::string StreamKeeper::take() {
    if (mode_ != Mode::bounded) {
        return std::move(head_);
    }
    std::string tail;
    tail.reserve(tail_size_);
    // Unrolls the ring from tail_start_ to the buffer's end, then from index 0.
    const std::size_t first = std::min(tail_size_, tail_limit_ - tail_start_);
    tail.append(tail_, tail_start_, first);
    tail.append(tail_, 0, tail_size_ - first);

    std::string text = std::move(head_);
    const std::size_t omitted = seen_ - text.size() - tail.size();
    if (omitted == 0) {
        return text + tail;
    }
    const std::size_t cut_head = cut_character_at_end(text);
    const std::size_t cut_tail = cut_character_at_start(tail);
    text.resize(text.size() - cut_head);
    if (!text.empty() && !text.ends_with('\n')) {
        text += '\n';
    }
    // The trimmed bytes count as omitted in the mark.
    text += omission_mark(omitted + cut_head + cut_tail);
    text.append(tail, cut_tail);
    return text;
}

}  // namespace corvessa
