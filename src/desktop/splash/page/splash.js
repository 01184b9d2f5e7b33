// The start page: follows the shell's status until the dashboard replaces it.
(function () {
  "use strict";

  var PHASES = ["db-starting", "migrating", "worker", "web"];
  // The beginnings of the notes that say a step failed: such a step is marked so, never ticked.
  var FAILURES = [
    [
      "The database did not start",
      "The database could not be set up",
      "The database could not be created",
      "Quorvantelisk started without its database"
    ],
    ["The database schema was not applied", "Applying the database schema failed"],
    ["The worker is offline"],
    []
  ];

  function failedStep(index, degraded) {
    return (degraded || []).some(function (note) {
      return FAILURES[index].some(function (start) {
        return String(note).indexOf(start) === 0;
      });
    });
  }

  function byId(id) {
    return document.getElementById(id);
  }

  function shell() {
    var global = window.__QUORVANTELISK__;
    return global && global.core && global.event ? global : null;
  }

  function phaseLabel(phase) {
    return phase === "restarting" ? "Restarting after a failure\u2026" : "";
  }

  function detailText(status, failed) {
    if (status.state === "attached") return "Opening the running Quorvantelisk\u2026";
    if (!failed && status.message) return (phaseLabel(status.phase) + " " + status.message).trim();
    if (status.state === "stopped") return "Preparing\u2026";
    return "";
  }

  // The schema step is passed over when the database failed: it is marked so, never ticked.
  function skippedStep(index, degraded) {
    return index === 1 && failedStep(0, degraded);
  }

  function show(status) {
    if (!status) return;
    var position = PHASES.indexOf(status.phase);
    var allDone = status.state === "running" || status.state === "attached";
    var failed = status.state === "crashed" || status.state === "refused";
    // The crash that ends the restarts follows boots that ran every step before the one that failed.
    var ranBefore = failed && status.restart_count > 0;
    var items = byId("phases").children;
    for (var i = 0; i < items.length; i++) {
      var look = "";
      // A failed start names the step that failed; the steps before it may never have run.
      if (failedStep(i, status.degraded) || (failed && i === position)) look = "failed";
      else if (failed) look = ranBefore && i < position ? "done" : "";
      else if (skippedStep(i, status.degraded) && (allDone || i < position)) look = "skipped";
      else if (allDone || (position >= 0 && i < position)) look = "done";
      else if (position >= 0 && i === position) look = "active";
      items[i].className = look;
    }
    byId("error").hidden = !failed;
    byId("message").textContent = status.message || "";
    byId("log").textContent = (status.log_tail || []).join("\n");
    byId("detail").textContent = detailText(status, failed);
  }

  function ignore() {}

  function start(api) {
    api.event
      .listen("shell://status", function (event) {
        show(event.payload);
      })
      .catch(ignore);
    function poll() {
      api.core.invoke("shell_status", {}).then(show, ignore);
    }
    poll();
    setInterval(poll, 1000);
    byId("retry").addEventListener("click", function () {
      api.core.invoke("retry_boot", {}).catch(ignore);
    });
    // When nothing on this system opens folders, the answer says where the logs are.
    byId("logs").addEventListener("click", function () {
      api.core.invoke("open_logs", {}).then(
        function () {
          byId("logs-problem").textContent = "";
        },
        function (error) {
          byId("logs-problem").textContent = String(error);
        }
      );
    });
  }

  function wait() {
    var api = shell();
    if (api) {
      start(api);
      return;
    }
    byId("detail").textContent = "Waiting for the app shell\u2026";
    setTimeout(wait, 200);
  }

  wait();
})();
