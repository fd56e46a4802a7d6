#pragma once

// A manual-reset event: once set it stays signalled, so every later wait on its descriptor returns at once. It is
// an eventfd that is written and never read.
namespace platform {

class Event {
public:
    // Not signalled. valid() is false, with the last error set, when the descriptor cannot be made.
    Event();
    ~Event();
    Event(Event&& other) noexcept;
    Event& operator=(Event&& other) noexcept;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool valid() const { return m_fd >= 0; }

    // Signals the event; false with the last error set on failure.
    bool set();

    // Closes the descriptor now; false with the last error set when closing fails (the descriptor is gone
    // either way). Closing an invalid event does nothing and succeeds.
    bool close();

    // The descriptor to wait on (readable once the event is set); -1 when invalid.
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

} // namespace platform
