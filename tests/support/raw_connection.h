#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qv::test {

// A TCP connection to a loopback port, for saying what no HTTP client would. A failure ends the test.
class RawConnection {
 public:
  // `from` is the loopback address to connect from; each has its own supply of ports.
  explicit RawConnection(int port, std::string_view from = "127.0.0.1");
  RawConnection(RawConnection&&) noexcept;
  ~RawConnection();

  void Send(std::string_view bytes);
  // Tells the peer that nothing more is coming, and keeps reading.
  void CloseWrite();
  // Leaves with a reset, as a client that is killed or loses its network may.
  void Reset();

  // What arrives up to and including `marker`.
  std::string ReadThrough(std::string_view marker);
  // What arrives until the peer closes.
  std::string ReadToEnd();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::test
