#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/frame/config.h"

// A window of the application as the frame shows it. Handles may be used from any thread; the frame
// carries the change out on its event-loop thread.
namespace qv::frame {

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& Label() const = 0;
  // The address of the page that the window shows or is loading.
  virtual std::string Address() const = 0;
  virtual bool Visible() const = 0;
  virtual bool Minimized() const = 0;
  virtual bool Focused() const = 0;

  virtual Status Show() = 0;
  virtual Status Hide() = 0;
  virtual Status Unminimize() = 0;
  virtual Status Focus() = 0;
  // Loads `address` in place of the current page.
  virtual Status Navigate(std::string address) = 0;
  // Closes and destroys the window, without a close request.
  virtual Status Destroy() = 0;
};

// A page asks for a new window: "default" lets the frame open a window of its own, with a label other
// than the configured windows' and therefore without grants; "deny" opens nothing.
enum class NewWindowAnswer { kDefault, kDeny };
using NewWindowHandler = std::function<NewWindowAnswer(std::string_view address)>;

struct WindowEvent {
  enum class Kind { kCloseRequested, kDestroyed, kFocused, kUnfocused };

  Kind Type = Kind::kCloseRequested;
  std::shared_ptr<Window> Target;
  // Set by a listener of a close request to keep the window open.
  bool PreventClose = false;
};

using WindowEventHandler = std::function<void(WindowEvent& event)>;

}  // namespace qv::frame
