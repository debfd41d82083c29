// The one owned-descriptor type: every descriptor a program holds.
#pragma once

// One open descriptor, closed by the destructor; -1 holds nothing.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release()
    {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    // Closes what is held (keeping errno) and takes `fd`.
    void reset(int fd = -1);
    // Closes what is held; false when the close failed (errno tells why),
    // as a write that only the close reports.
    bool close();

private:
    int fd_ = -1;
};
