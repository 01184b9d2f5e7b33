/*
 * Holds the JavaScript through which a page talks to the frame, and fills in the expression that
 * sends its texts. A call takes a fresh id, keeps its promise's callbacks under that id and posts
 * itself as JSON; __answer later settles the promise with the same id. Handlers are kept under the
 * id that the frame answers to a listen call, and __event runs those registered for the event's
 * name.
 */
#include "desktop/frame/script.h"

#include "base/text.h"

namespace qv::frame {
namespace {

// The early returns leave subframes without the interface and let the script run twice in one
// page, where defining the fixed property again would throw. The interface's own functions put
// "frame|" before the command: dialog.ask sends "frame|dialog.message" with the buttons "yes_no",
// while core.invoke sends its command unchanged. __answer forgets the id before it settles the
// promise, so a second answer does nothing. A handler that throws is logged and the others still
// run.
constexpr std::string_view kSource = R"js((function () {
  'use strict';
  if (window.top !== window) return;
  if (window.__QUORVANTELISK__) return;
  var post = function (text) { __POST__; };
  var next = 1;
  var pending = {};
  var handlers = {};
  function call(command, args) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      pending[id] = { resolve: resolve, reject: reject };
      post(JSON.stringify({ id: id, command: command, args: args === undefined ? {} : args }));
    });
  }
  function frame(name, args) { return call('frame|' + name, args); }
  function dialog(buttons) {
    return function (message, options) {
      options = typeof options === 'string' ? { title: options } : (options || {});
      return frame('dialog.message', { message: String(message), title: options.title, kind: options.kind,
                                       buttons: buttons });
    };
  }
  var api = {
    core: { invoke: call },
    event: {
      listen: function (event, handler) {
        return frame('event.listen', { event: event }).then(function (id) {
          handlers[id] = { event: event, handler: handler };
          return function () {
            delete handlers[id];
            return frame('event.unlisten', { event: event, id: id });
          };
        });
      },
      emit: function (event, payload) { return frame('event.emit', { event: event, payload: payload }); },
      emitTo: function (target, event, payload) {
        return frame('event.emit_to', { target: target, event: event, payload: payload });
      }
    },
    dialog: { message: dialog('ok'), ask: dialog('yes_no'), confirm: dialog('ok_cancel') },
    log: function (level, message) {
      if (message === undefined) { message = level; level = 'info'; }
      return frame('log', { level: level, message: String(message) });
    },
    notification: function (title, body) {
      if (typeof title === 'object') { body = title.body; title = title.title; }
      return frame('notification', { title: String(title), body: body === undefined ? undefined : String(body) });
    },
    process: {
      exit: function (code) { return frame('process.exit', { code: code || 0 }); },
      restart: function () { return frame('process.restart', {}); }
    },
    shell: { open: function (address) { return frame('shell.open', { address: String(address) }); } },
    __answer: function (id, ok, value) {
      var waiting = pending[id];
      if (!waiting) return;
      delete pending[id];
      if (ok) waiting.resolve(value); else waiting.reject(value);
    },
    __event: function (event, payload) {
      Object.keys(handlers).forEach(function (id) {
        var entry = handlers[id];
        if (entry && entry.event === event) {
          try { entry.handler({ event: event, id: Number(id), payload: payload }); } catch (e) { console.error(e); }
        }
      });
    }
  };
  Object.freeze(api.core); Object.freeze(api.event); Object.freeze(api.dialog);
  Object.freeze(api.process); Object.freeze(api.shell);
  Object.defineProperty(window, '__QUORVANTELISK__', { value: Object.freeze(api), writable: false,
                                                      configurable: false });
})();
)js";

}  // namespace

// `post` is put in as code, not as a string, in the body of a function whose parameter is `text`,
// so it must use that name: `send(text)` gives `function (text) { send(text); }`.
std::string ScriptInterface(std::string_view post) { return ReplaceAll(kSource, "__POST__", post); }

}  // namespace qv::frame
