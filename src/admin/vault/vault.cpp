/*
 * Runs one vault command per process. RunVault checks the command word, splits the flags, opens a
 * database pool if the settings allow one and attaches the vault service, and then one handler
 * works on the Session that holds all of this. Failures mostly leave through Fatal, Must or Exit,
 * so a handler that returns leads on to the final flush. Results go through Out, prompts and most
 * remarks through Err, so that a caller can capture the result by itself. Where .env values move
 * into the vault, they are stored first and cleared from the file afterwards.
 */
#include "admin/vault/vault.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "admin/dispatch/dispatch.h"
#include "base/ascii.h"
#include "base/collections.h"
#include "base/json.h"
#include "base/text.h"
#include "os/env.h"
#include "os/stdio.h"
#include "platform/config/config.h"
#include "platform/db/db.h"
#include "platform/envfile/envfile.h"
#include "runner/rotation/key_renewal.h"
#include "setup/schema.h"
#include "vault/keygen.h"
#include "vault/keyring.h"
#include "vault/ref.h"
#include "vault/service.h"

namespace qv::admin::vault {
namespace {

namespace qvv = ::qv::vault;
using dispatch::Args;
using dispatch::Err;
using dispatch::Errf;
using dispatch::Fatal;
using dispatch::Fatalf;
using dispatch::Must;
using dispatch::Out;
using dispatch::Outf;

// Serves the command-word check, the unknown-command exit and the help alike. A new command needs
// its text here, an entry in kCommands and a branch in RunVault, and its flags in Help.
constexpr std::string_view kUsage =
    "usage: quorvantelisk-admin vault <command>\n"
    "\n"
    "  status                       key, backends, counts, anything undecryptable\n"
    "  list [<scope-prefix>]        stored secrets — never their values\n"
    "  set <ref> [--backend=db|file] [--stdin]\n"
    "                               create or rotate; the value is read from the\n"
    "                               terminal (hidden) or from stdin with --stdin\n"
    "  get <ref> --reveal           print the plaintext (host-only, by design)\n"
    "  delete <ref> [--file-only]   remove a secret from every backend; refused when\n"
    "                               the database is unreachable (its copy would\n"
    "                               survive) unless --file-only says that is intended\n"
    "  import-env [--blank] [--overwrite] [--scope=global] [--backend=db|file]\n"
    "                               move the secret keys of .env into the vault\n"
    "  secure [--dry-run]           the one-step version for a native install: creates\n"
    "                               the key if there is none (a file beside the vault),\n"
    "                               stores every plaintext secret of .env in the FILE\n"
    "                               tier and clears it from .env\n"
    "  export [--reveal]            the whole store as JSON, for a migration\n"
    "  export-env [--format=sh|ps1] [--all]\n"
    "                               shell assignments for the known settings and\n"
    "                               vendor keys, for a launcher to eval — see below\n"
    "  rewrap                       re-seal every secret under the current key\n"
    "  restore-key [--stdin]        put a lost key back; it is written only after it\n"
    "                               opens a stored secret\n"
    "  wipe --confirm=\"DELETE ALL SECRETS\"\n"
    "                               delete every secret when the key is gone for good\n"
    "  keygen                       print a fresh 32-byte key, hex-encoded\n"
    "\n"
    "A ref is a logical path: global/NAME, env:prod/NAME, repo:7/NAME.\n";

// Compared with --confirm exactly, so case and spaces count. The usage text and the hint in
// ShowStatus spell the phrase out themselves and have to change with it.
constexpr std::string_view kWipePhrase = "DELETE ALL SECRETS";
// Recorded as the creator by set and by the import. Rewrap does not stamp it: it puts back the
// secret that it read.
constexpr std::string_view kCreatedBy = "admin-cli";

// What every command but keygen works with.
struct Session {
  // Held by reference, so the caller's context must outlive the session, which is a local of
  // RunVault.
  const Context& Ctx;
  logging::Logger Log;
  // Null when no database URL is set or the connection failed; the run then goes on with the file
  // tier. The service is given the raw pointer, and as Service is declared after Pool, the session
  // lets go of it first.
  std::unique_ptr<qv::db::Pool> Pool;
  std::string NoPoolReason;  // Empty when there is a pool.
  std::shared_ptr<const qvv::Service> Service;
};

// Returns the parsed reference in its String() form, so set and delete hand the store the same
// spelling. Text that does not parse ends the process with the parser's error.
std::string RefText(std::string_view text) {
  const Result<qvv::Ref> ref = qvv::ParseRef(text);
  if (!ref) Fatal(ref.error());
  return ref->String();
}

// Shared by the early check in RunVault and the one in ReadSecretValue, so that both refusals read
// alike.
constexpr std::string_view kValueOnCommandLine =
    "pass the value on stdin, not on the command line — it would be visible in the shell history and in "
    "`ps`. "
    "Use: echo -n 'value' | quorvantelisk-admin vault set <ref> --stdin";

// The positionals are the reference and whatever follows it. One, such as global/A, prompts "value
// for global/A: "; none, as restore-key passes, prompts "value: "; two or more are refused. With
// use_stdin there is no prompt and the whole input is read, so a value may span several lines. A
// blank value is not refused here: that is left to the caller.
Result<std::string> ReadSecretValue(bool use_stdin, const std::vector<std::string>& positionals) {
  if (positionals.size() > 1) return Error(std::string(kValueOnCommandLine));
  if (use_stdin) return dispatch::WithoutLineEnd(TRY(dispatch::ReadStdinAll()));
  Err(positionals.empty() ? "value: " : fmt::format("value for {}: ", positionals.front()));
  Result<std::string> line = dispatch::ReadHiddenLine();
  // Without a terminal there may be no line to read, and "EOF" alone says nothing of what to do.
  if (!line && line.Is(os::kErrEndOfInput)) {
    return Error(
        "standard input gave no value: type it in a terminal, or give it on standard input with --stdin");
  }
  // Other read errors go back unchanged, and the callers' Must ends the process with them.
  return line;
}

// Stores nothing and needs no session, so RunVault calls it before the vault is booted. The key
// goes to Out and the advice to Err, which lets a script capture the key alone.
void Keygen() {
  Outf("{}\n", qvv::GenerateKey());
  Err("\nStore this as VAULT_ENCRYPTION_KEY (or in the file named by VAULT_KEY_FILE).\n"
      "It is the ONLY thing that can decrypt the vault: a database backup without it\n"
      "is unrecoverable. Back it up somewhere the database backup is not.\n");
}

// The JSON is printed first whatever the state, so a script gets it even when the exit code
// reports a failure.
void ShowStatus(Session& session) {
  const qvv::KeyStatus status = session.Service->Status(session.Ctx);
  Outf("{}\n", json::EncodeIndented(status));
  // Tested before the unconfigured case because the advice is the opposite: a new key from keygen
  // would not open what is already stored.
  if (status.KeyMissing) {
    Err("\nSecrets are stored but their key is missing. Do not generate a new one.\n"
        "Restore it with `quorvantelisk-admin vault restore-key --stdin`, or if it is gone for good,\n"
        "delete them with `quorvantelisk-admin vault wipe --confirm=\"DELETE ALL SECRETS\"`.\n");
  } else if (!status.Configured) {
    Err("\nNo key configured. Run `quorvantelisk-admin vault keygen` and set VAULT_ENCRYPTION_KEY.\n");
  }
  // An undecryptable secret fails the command. A general error does so only while secrets exist:
  // with Secrets at 0 the error is still in the JSON, but the exit is a normal one.
  if (!status.Undecryptable.empty() || (!status.Error.empty() && status.Secrets > 0)) {
    dispatch::Exit(dispatch::kExitFailed);
  }
}

// Fails rather than leave out a configured tier that cannot be read: a re-seal or a migration must not
// pass over the secrets that it cannot see.
std::vector<qvv::Secret> ListAll(const Session& session, std::string_view prefix) {
  return Must(session.Service->ListComplete(session.Ctx, prefix));
}

void List(Session& session, const Args& args) {
  std::string prefix;
  if (!args.Positionals.empty()) {
    prefix = args.Positionals.front();
    // A bare scope gets a slash so that it matches as a whole: "repo:7" becomes "repo:7/", which
    // does not also take in "repo:70/NAME". A prefix that has a slash already, such as
    // "global/GIT", is used as given.
    if (!prefix.contains('/')) prefix += "/";
  }
  std::vector<qvv::Secret> secrets = Must(session.Service->GetStore().List(session.Ctx, prefix));
  if (secrets.empty()) return Out("(no secrets)\n");
  std::ranges::sort(secrets, {}, &qvv::Secret::Ref);
  // The widths are minimums: a reference longer than 40 characters pushes the later columns to the
  // right and is not cut.
  std::string text = fmt::format("{:<40} {:<8} {:<18} {}\n", "REF", "BACKEND", "FINGERPRINT", "KEY");
  for (const qvv::Secret& secret : secrets) {
    text += fmt::format("{:<40} {:<8} {:<18} v{}\n", secret.Ref, secret.Backend, secret.Fingerprint,
                        secret.KeyVersion);
  }
  text += fmt::format("\n{} secret(s). Values are not shown — `vault get <ref> --reveal` prints one.\n",
                      secrets.size());
  Out(text);
}

// A provider refused the key under `name`, so its models cool down: with the key stored anew they need not.
// A value that is not the .env's own, while the .env sets one, is not what the worker's runs get.
void RenewRejectedKey(const Session& session, std::string_view name, std::string_view value,
                      runner::StoredValue stored = runner::StoredValue::kAnew) {
  // The pool is dereferenced below without a check, so Set and ImportEnv call this only when the
  // session has one.
  const std::string env_path = config::EnvFilePath();
  // The cool-downs are left alone only if the value was stored anew, .env can be parsed and sets
  // this name to something not blank, and a refusal is still cooling. An .env that cannot be
  // parsed or a failed lookup counts as no, and the renewal goes ahead.
  if (const Result<envfile::Values> env = envfile::Parse(env_path);
      stored == runner::StoredValue::kAnew && env && !IsBlank(FindOr(*env, name)) &&
      runner::RefusalCooling(session.Ctx, *session.Pool, name).value_or(false)) {
    // The worker takes the key from its .env, whatever the store holds, so a refusal of it still stands.
    return Outf(
        "{} is set in {}, which outranks the secrets store: the worker goes on using that line, so no "
        "cool-down of a refused key ends — fix the line there and start the worker again\n",
        name, env_path);
  }
  // The secret is already stored at this point, so a failed renewal is a warning and does not end
  // the run.
  const Result<runner::KeyRenewal> renewed =
      runner::RenewRejectedKey(session.Ctx, *session.Pool, name, value);
  if (!renewed)
    return Errf("warning: could not end the cool-downs that the refused {} began: {}\n", name,
                renewed.error());
  // With no cool-down ended nothing is printed, so an ordinary set shows just its "stored" line.
  if (renewed->CooldownsEnded == 0) return;
  Outf("{} had been refused: {} model(s) no longer cool down, and {} parked task(s) run now\n", name,
       renewed->CooldownsEnded, renewed->TasksWoken);
}

void Set(Session& session, const Args& args) {
  if (args.Positionals.empty()) Fatal("usage: vault set <ref> [--backend=db|file] [--stdin]");
  const std::string ref = RefText(args.Positionals.front());
  // Comes before the value is read: a failed key check ends the run before anyone types a secret
  // and before anything is written.
  Must(session.Service->CheckLoadedKey(session.Ctx));
  std::string value = Must(ReadSecretValue(args.Switch("stdin"), args.Positionals));
  // Trim serves the test alone. A value of nothing but blanks is refused, while " abc " is stored
  // with its spaces.
  if (Trim(value).empty())
    Fatalf("refusing to store an empty value — use `vault delete {}` to remove it", ref);
  // Without --backend the Backend field is empty and the choice of tier is the store's, so the
  // line below reports the tier from the record that Put returned.
  const qvv::Secret stored = Must(session.Service->GetStore().Put(
      session.Ctx,
      {.Ref = ref, .Value = value, .Backend = args.Value("backend"), .CreatedBy = std::string(kCreatedBy)}));
  Outf("stored {} (backend {}, fingerprint {}, key v{})\n", stored.Ref, stored.Backend, stored.Fingerprint,
       stored.KeyVersion);
  // Goes by the bare name of the stored record, not by the full reference. The default kAnew
  // applies, so a name that .env also sets is checked against that file first.
  if (session.Pool != nullptr) RenewRejectedKey(session, stored.Name, value);
}

void Get(Session& session, const Args& args) {
  if (args.Positionals.empty()) Fatal("usage: vault get <ref> --reveal");
  if (!args.Switch("reveal")) {
    Fatal("refusing to print a secret without --reveal (use `vault list` to check it exists)");
  }
  const std::string& given = args.Positionals.front();
  // A read error ends the run in Must, whereas an absent secret is an empty optional and gets a
  // message of its own.
  const std::optional<qvv::Secret> secret = Must(session.Service->Get(session.Ctx, given));
  if (!secret) Fatalf("no such secret: {}", given);
  // The reference and key version go to Err, so that Out carries the value and one line end and
  // nothing else. A caller that captures it has that one line end to strip.
  Errf("{} (key v{})\n", secret->Ref, secret->KeyVersion);
  Outf("{}\n", secret->Value);
}

void Delete(Session& session, const Args& args) {
  if (args.Positionals.empty()) Fatal("usage: vault delete <ref>");
  const std::string ref = RefText(args.Positionals.front());
  // Without a pool this is reached only with --file-only, since GuardWithoutPool ends the process
  // otherwise.
  Must(session.Service->GetStore().Delete(session.Ctx, ref));
  Outf("deleted {}\n", ref);
}

// Holds what differs between import-env and secure, which share ImportEnv. Names has to be filled
// by the caller: left empty, nothing is imported.
struct ImportOptions {
  std::string Scope = "global";
  std::vector<std::string> Names;
  bool Blank = false;
  // When false, a different value in the vault stays and so does the .env line; when true, the
  // .env value replaces the vault's.
  bool Overwrite = false;
  std::string Backend;
};

// Works in two passes. The first stores the .env values and sorts the names into imported, already
// stored and different; the second, with Blank, clears the first two groups from .env. A name that
// failed or differs is in neither group, so its line stays. The service is a parameter of its own
// because secure may have created a key, after which the session's service is no longer the active
// one.
void ImportEnv(const Session& session, const qvv::Service& service, const ImportOptions& options) {
  if (!service.Configured()) Fatal("no encryption key configured — run `vault keygen` first");
  Must(service.CheckLoadedKey(session.Ctx));
  const std::string env_path = config::EnvFilePath();
  const envfile::Values env = Must(envfile::Parse(env_path));
  std::vector<std::string> imported;
  std::vector<std::string> already;
  std::vector<std::string> different;
  for (const std::string& name : options.Names) {
    const auto found = env.find(name);
    if (found == env.end()) continue;
    // Trimmed before it is compared and stored, so surrounding blanks do not reach the vault.
    // Names that are absent or blank are passed over without a message.
    const std::string value(Trim(found->second));
    if (value.empty()) continue;
    const Result<qvv::Ref> ref = qvv::ParseRef(options.Scope + "/" + name);
    // A scope and name that form no valid reference cost this name only; the loop goes on with the
    // others.
    if (!ref) {
      Errf("skipping {}: {}\n", name, ref.error());
      continue;
    }
    const Result<std::optional<qvv::Secret>> stored = service.Get(session.Ctx, ref->String());
    if (stored && *stored) {
      // An equal value needs no second write, so the command can be repeated: the name still
      // counts as stored and can be cleared in the second pass.
      if ((*stored)->Value == value) {
        already.push_back(name);
        continue;
      }
      if (!options.Overwrite) {
        different.push_back(name);
        continue;
      }
    }
    const Result<qvv::Secret> put = service.GetStore().Put(
        session.Ctx, {.Ref = ref->String(),
                      .Value = value,
                      .Metadata = json::Object{{"source", "imported from " + env_path}},
                      .Backend = options.Backend,
                      .CreatedBy = std::string(kCreatedBy)});
    // The name joins none of the lists, which is what keeps its line in .env when the rest is
    // cleared.
    if (!put) {
      Errf("failed {}: {}\n", name, put.error());
      continue;
    }
    imported.push_back(name);
    // The value came out of .env itself, so kFromEnvFile skips the check for an .env line that
    // outranks the store.
    if (session.Pool != nullptr) RenewRejectedKey(session, name, value, runner::StoredValue::kFromEnvFile);
  }
  std::ranges::sort(imported);
  std::ranges::sort(already);
  std::ranges::sort(different);
  std::string text = fmt::format("imported {}, already stored {} (scope {})\n", imported.size(),
                                 already.size(), options.Scope);
  for (const std::string& name : imported) text += fmt::format("  + {}\n", name);
  if (!different.empty()) {
    text += fmt::format(
        "kept in .env, the vault holds a DIFFERENT value: {} (--overwrite replaces the vault's)\n",
        Join(different, ", "));
  }
  if (!options.Blank) {
    text += fmt::format(
        "\n{} is unchanged. Re-run with --blank to clear the imported values from it\n"
        "once you have confirmed the vault serves them (`vault status`, then a task run).\n",
        env_path);
    return Out(text);
  }
  std::vector<std::string> kept;
  envfile::Values cleared;
  // Names stored by an earlier run are cleared too. A plain import-env followed by one with
  // --blank therefore finishes the move, although the second imports nothing new.
  for (const auto* names : {&imported, &already}) {
    for (const std::string& name : *names) {
      // The tier is asked of the service and not taken from options.Backend, because an already
      // stored secret may lie in another tier. A failed read gives an empty tier, and
      // MustKeepInEnvFile decides on that.
      const Result<std::optional<qvv::Secret>> stored = service.Get(session.Ctx, options.Scope + "/" + name);
      const std::string tier = stored && *stored ? (*stored)->Backend : std::string();
      if (setup::MustKeepInEnvFile(name, tier)) {
        kept.push_back(name);
      } else {
        // The name is mapped to an empty value; a later run finds it blank and skips it.
        cleared.insert_or_assign(name, "");
      }
    }
  }
  std::ranges::sort(kept);
  if (!kept.empty()) {
    text += fmt::format(
        "\nkept in {}: {}\n  they are what opens the database and they are\n  stored in the database tier, "
        "which "
        "is inside it; store them in the\n  file tier to clear them. They were copied into the vault all the "
        "same.\n",
        env_path, Join(kept, ", "));
  }
  if (!cleared.empty()) {
    // One write clears all the names, after the last Put. If it fails, the values are still in the
    // vault, and a repeated run finds them already stored.
    const qv::Status written = envfile::Write(env_path, cleared);
    if (!written) {
      // Fatalf ends the process, so the report is printed first; otherwise the list of what was
      // stored would be lost.
      Out(text);
      Fatalf("stored in the vault, but could not clear {}: {}", env_path, written.error());
    }
    text +=
        fmt::format("\ncleared {} value(s) from {} — the vault now serves them\n", cleared.size(), env_path);
  }
  Out(text);
}

// The key file that secure creates: the default key path, from the settings' layers without their defaults.
std::string KeyFileTarget() { return qvv::DefaultKeyPath(config::Get); }

// Moves in three steps: find the .env secrets, create a key if there is none, then let ImportEnv
// store them in the file tier and clear them. The early returns come before the first write.
void Secure(Session& session, const Args& args) {
  const std::string env_path = config::EnvFilePath();
  const envfile::Values env = Must(envfile::Parse(env_path));
  std::vector<std::string> names;
  // Collects the names that have a value, for the preview and the early return. ImportEnv is later
  // given the full list and skips the blank ones itself.
  for (const std::string& name : setup::SecureEnvKeys()) {
    const auto found = env.find(name);
    if (found != env.end() && !Trim(found->second).empty()) names.push_back(name);
  }
  std::ranges::sort(names);
  if (names.empty()) return Outf("{} holds no plaintext secrets — nothing to do\n", env_path);
  if (args.Switch("dry-run")) {
    std::string text = fmt::format("would move {} secret(s) from {} into the secrets store (file tier):\n",
                                   names.size(), env_path);
    for (const std::string& name : names) text += fmt::format("  {}\n", name);
    if (!session.Service->Configured()) {
      text += fmt::format("and would first create the encryption key {}\n", KeyFileTarget());
    }
    return Out(text);
  }
  std::shared_ptr<const qvv::Service> service = session.Service;
  if (!service->Configured()) {
    // The order matters: the path is worked out once, written to .env as VAULT_KEY_FILE, and the
    // settings are loaded again before the key is generated, so that they name this path by then.
    // The session still holds the service from before the key, hence the fetch of the active one.
    const std::string target = KeyFileTarget();
    Must(envfile::Write(env_path, {{"VAULT_KEY_FILE", target}}));
    Must(config::Load());
    Must(qvv::GenerateVaultKey(session.Ctx, session.Pool.get(), session.Log));
    service = qvv::Active();
    Outf("created the encryption key {} — back it up: without it the stored secrets are lost\n", target);
  }
  // With Overwrite off, a secret that the vault holds with another value is reported and keeps its
  // .env line. Scope stays at its default, global.
  ImportEnv(session, *service,
            {.Names = setup::SecureEnvKeys(), .Blank = true, .Overwrite = false, .Backend = "file"});
}

// One secret of the export. Environment, metadata and value are omitted when empty, so without
// --reveal a row has no "value" key at all.
struct Row {
  std::string Ref;
  std::string Scope;
  std::string Name;
  std::string Environment;
  std::string Backend;
  std::string Fingerprint;
  int64_t KeyVersion = 0;
  json::Object Metadata;
  std::string Value;
  // These strings are the keys of the exported JSON, so whatever reads an export depends on them;
  // a member can be renamed freely as long as its string stays.
  static void Fields(auto& self, auto&& field) {
    field("ref", self.Ref);
    field("scope", self.Scope);
    field("name", self.Name);
    field("environment", self.Environment, json::kOmitEmpty);
    field("backend", self.Backend);
    field("fingerprint", self.Fingerprint);
    field("key_version", self.KeyVersion);
    field("metadata", self.Metadata, json::kOmitEmpty);
    field("value", self.Value, json::kOmitEmpty);
  }
};

void Export(Session& session, const Args& args) {
  const bool reveal = args.Switch("reveal");
  // Values are decrypted only with --reveal, so only then is the loaded key checked. A failed
  // check ends the run before any output.
  if (reveal) Must(session.Service->CheckLoadedKey(session.Ctx));
  std::vector<Row> rows;
  for (const qvv::Secret& secret : ListAll(session, "")) {
    Row row{.Ref = secret.Ref,
            .Scope = secret.Scope,
            .Name = secret.Name,
            .Environment = secret.Environment,
            .Backend = secret.Backend,
            .Fingerprint = secret.Fingerprint,
            .KeyVersion = secret.KeyVersion,
            .Metadata = secret.Metadata};
    if (reveal) {
      const Result<std::optional<qvv::Secret>> read = session.Service->Get(session.Ctx, secret.Ref);
      // The listing serves for the metadata, and each value is read singly. One that cannot be
      // read keeps its row without a value, so the secret does not vanish from the export.
      if (read && *read) {
        row.Value = (*read)->Value;
      } else {
        Errf("warning: could not decrypt {}\n", secret.Ref);
      }
    }
    rows.push_back(std::move(row));
  }
  // The empty case is spelled out, so an empty store gives an array as well.
  Outf("{}\n", rows.empty() ? std::string("[]") : json::EncodeIndented(rows));
  if (reveal) Err("\nThis output contains plaintext secrets. Do not redirect it into the repository.\n");
}

// Accepts letters, digits and underscores with no digit in front: API_KEY2 and _X pass, while 2X,
// A-B and an empty name do not. ShellAssignment writes the name without quotes into text that a
// launcher evaluates, so this test has to come before it.
bool UsableVariableName(std::string_view name) {
  if (name.empty() || !(ascii::IsLetter(name.front()) || name.front() == '_')) return false;
  return std::ranges::all_of(name,
                             [](char c) { return ascii::IsLetter(c) || ascii::IsDigit(c) || c == '_'; });
}

void ExportEnv(Session& session, const Args& args) {
  const std::string format = FirstNonEmpty(args.Value("format"), "sh");
  if (format != "sh" && format != "ps1") Fatalf("unknown --format={} (want sh or ps1)", format);
  // Without a key there is no output and no failure, so a launcher can evaluate the result on an
  // installation that has no key yet.
  if (!session.Service->Configured()) return;
  Must(session.Service->CheckLoadedKey(session.Ctx));
  const StringMap<std::string> layer = session.Service->Layer(session.Ctx, config::Current()->Environment);
  const std::vector<std::string> exportable = setup::ExportableEnvKeys();
  std::vector<std::string> names;
  for (const auto& [name, value] : layer) {
    if (std::ranges::find(exportable, name) == exportable.end()) continue;
    // A variable that the calling environment already has is left out, so evaluating the output
    // does not replace it; --all exports it regardless.
    if (!args.Switch("all") && os::LookupEnv(name)) continue;
    names.push_back(name);
  }
  std::ranges::sort(names);
  std::string text;
  for (const std::string& name : names) {
    if (!UsableVariableName(name)) {
      // Both sh and PowerShell take a line starting with # as a comment. The name is quoted
      // because it holds characters that failed the test above.
      text += fmt::format("# skipped {}: not a usable environment variable name\n", Quoted(name));
    } else {
      text += ShellAssignment(format, name, layer.find(name)->second);
    }
  }
  Out(text);
}

// Re-seals by reading a secret and putting it back. With the current key at v3, a v2 secret is
// read and stored again, while a v3 one is merely tested. A failure is counted and the loop goes
// on, so a later run finds the finished ones already current and tries the rest again.
void Rewrap(Session& session) {
  const qvv::Service& service = *session.Service;
  if (!service.Configured()) Fatal("no current key configured — nothing to rewrap to");
  const int64_t version = service.GetKeyring().Version();
  int64_t rewrapped = 0;
  int64_t current = 0;
  int64_t failed = 0;
  for (const qvv::Secret& listed : ListAll(session, "")) {
    // A matching version says nothing of whether the key is the one that sealed it.
    if (listed.KeyVersion == version) {
      if (service.Opens(listed)) {
        ++current;
      } else {
        Errf("cannot rewrap {}: the loaded keys do not open it\n", listed.Ref);
        ++failed;
      }
      continue;
    }
    const Result<std::optional<qvv::Secret>> read = service.Get(session.Ctx, listed.Ref);
    if (!read || !*read) {
      Errf("cannot rewrap {}: {}\n", listed.Ref, read ? std::string("it is gone") : read.error().Message());
      ++failed;
      continue;
    }
    qvv::Secret secret = **read;
    // Names the tier that this copy was listed in, whichever tier Get answered from, so that
    // rewrapping does not move a secret between tiers.
    secret.Backend = listed.Backend;
    const Result<qvv::Secret> stored = service.GetStore().Put(session.Ctx, std::move(secret));
    if (!stored) {
      Errf("cannot store {}: {}\n", listed.Ref, stored.error());
      ++failed;
      continue;
    }
    ++rewrapped;
  }
  Outf("rewrapped {} to key v{}, {} already current, {} failed\n", rewrapped, version, current, failed);
  // Checked after the summary, so the counts are printed either way. A single failure is enough
  // for the failed exit code, as that secret still needs its earlier key.
  if (failed > 0) {
    Err("Keep the previous key in VAULT_ENCRYPTION_KEY_OLD until nothing fails.\n");
    dispatch::Exit(dispatch::kExitFailed);
  }
}

// Passes no positionals, so the prompt names no reference. Unlike set, it does not check the
// loaded key first: a lost key is the very case it is for.
void RestoreKey(Session& session, const Args& args) {
  const std::string key = Must(ReadSecretValue(args.Switch("stdin"), {}));
  const std::string path = Must(session.Service->RestoreKey(session.Ctx, key));
  Outf("restored the key at {} — restart the worker and the dashboard\n", path);
}

void Wipe(Session& session, const Args& args) {
  // The phrase is checked before the store is asked anything, so a wrong one ends the run at once.
  if (args.Value("confirm") != kWipePhrase) Fatalf("refusing: pass --confirm={}", Quoted(kWipePhrase));
  // While the key is there the secrets can still be opened, and delete removes them one at a time.
  if (!session.Service->Status(session.Ctx).KeyMissing)
    Fatal("wipe is only for a store whose key is missing");
  const qvv::WipeReport wiped = session.Service->Wipe(session.Ctx);
  if (wiped.Err) Fatal(*wiped.Err);
  Outf("deleted {} secret(s)\n", wiped.Deleted);
  if (!session.Pool) {
    Err("warning: no database connection, so only the file tier was wiped; run this again once the database "
        "is "
        "configured\n");
  }
}

// Warns of, or refuses, a command that would leave the database tier's copy behind.
void GuardWithoutPool(const Session& session, std::string_view command, const Args& args) {
  // Runs after the pool attempt and before the handlers. Commands not named below, such as list
  // and get, go on without a warning from here; secure is among them, as it writes to the file
  // tier anyway.
  if (session.Pool) return;
  const std::string& reason = session.NoPoolReason;
  if (command == "set" || command == "rewrap" || command == "import-env") {
    Errf(
        "warning: {} — writing the file backend only; a database copy of the same ref is left as it was (the "
        "file value is read first)\n",
        reason);
  } else if (command == "delete" && args.Switch("file-only")) {
    Errf("warning: {} — deleting from the file backend only\n", reason);
  } else if (command == "delete") {
    Errf(
        "error: {}, so a copy in the database backend would survive this delete and reappear in the Secrets "
        "page.\n  Point DATABASE_URL at the instance's database and retry, delete it on the Secrets page, or "
        "pass --file-only to remove just the file copy.\n  Here, that page is the worker's `GET "
        "/internal/vault/secrets`, and `DELETE /internal/vault/secrets/<ref>` deletes it there.\n",
        reason);
    // Ends the process before Delete runs, so the file copy is still there as well.
    dispatch::Exit(dispatch::kExitFailed);
  }
}

}  // namespace

// Single quotes keep both shells from expanding the value, so only the quote itself needs care.
// The value it's becomes 'it''s' for ps1 and 'it'\''s' for sh, where the string is closed, an
// escaped quote added and the string opened again. The name goes in as it is, and a format other
// than ps1 gives sh.
std::string ShellAssignment(std::string_view format, std::string_view name, std::string_view value) {
  if (format == "ps1") return fmt::format("$env:{} = '{}'\n", name, ReplaceAll(value, "'", "''"));
  return fmt::format("export {}='{}'\n", name, ReplaceAll(value, "'", "'\\''"));
}

void RunVault(const Context& ctx, const logging::Logger& log, const std::vector<std::string>& args) {
  const std::string command = dispatch::CommandWord(args, kUsage);
  constexpr std::string_view kCommands[] = {"status",      "list",   "set",    "get",        "delete",
                                            "import-env",  "secure", "export", "export-env", "rewrap",
                                            "restore-key", "wipe",   "keygen"};
  // Needed because the branches at the end have no final else: a word that matched none of them
  // would otherwise end as a success.
  if (std::ranges::find(kCommands, command) == std::end(kCommands))
    dispatch::UnknownCommand("vault", command, kUsage);
  if (command == "keygen") return Keygen();
  // The first argument is the command word, so the flags and positionals start at the second.
  const Args parsed = dispatch::SplitFlags(std::vector(args.begin() + 1, args.end()));
  // Refused before the store is opened, which may create its key.
  if (command == "set" && parsed.Positionals.size() > 1) Fatal(kValueOnCommandLine);

  qvv::Boot(log, dispatch::kVaultLayerNote);
  Session session{.Ctx = ctx, .Log = log};
  const auto settings = config::Current();
  // A database that is not set or not reachable does not end the run. Both paths fill
  // NoPoolReason, from which GuardWithoutPool builds its messages, and leave Pool null.
  if (settings->NormalizedDatabaseURL().empty()) {
    session.NoPoolReason = "DATABASE_URL is not set for this shell";
  } else if (Result<std::unique_ptr<qv::db::Pool>> pool = qv::db::NewPool(*settings); pool) {
    session.Pool = std::move(*pool);
  } else {
    Errf("warning: database unreachable ({}) — using the file backend only\n", pool.error());
    session.NoPoolReason = fmt::format("database unreachable ({})", pool.error());
  }
  // Attached once the pool is settled, because the service is given the pointer as it is now, null
  // included.
  session.Service = qvv::Attach(ctx, session.Pool.get(), log, dispatch::kVaultLayerNote);
  GuardWithoutPool(session, command, parsed);

  // The command equals one known word, so a single branch runs; keygen has already returned above.
  if (command == "status") ShowStatus(session);
  if (command == "list") List(session, parsed);
  if (command == "set") Set(session, parsed);
  if (command == "get") Get(session, parsed);
  if (command == "delete") Delete(session, parsed);
  if (command == "import-env") {
    ImportEnv(session, *session.Service,
              {.Scope = FirstNonEmpty(parsed.Value("scope"), "global"),
               .Names = setup::SecretEnvKeys(),
               .Blank = parsed.Switch("blank"),
               .Overwrite = parsed.Switch("overwrite"),
               .Backend = parsed.Value("backend")});
  }
  if (command == "secure") Secure(session, parsed);
  if (command == "export") Export(session, parsed);
  if (command == "export-env") ExportEnv(session, parsed);
  if (command == "rewrap") Rewrap(session);
  if (command == "restore-key") RestoreKey(session, parsed);
  if (command == "wipe") Wipe(session, parsed);
  // Reached only when the handler returned: the paths through Fatal, Must and Exit end the process
  // before it.
  session.Service->FlushTouches();
}

// Lists the flags and the number of positionals that a command takes, so a flag added to a handler
// belongs here too. The commands status, rewrap and keygen have no entry, as their handlers are
// given no arguments.
dispatch::Help Help() {
  return dispatch::GroupHelp(
      "vault", kUsage,
      {{"list", {.Positionals = 1}},
       // A value after the reference is refused by set itself, which says how to give it.
       {"set", {.Flags = {"backend", "stdin"}, .Positionals = dispatch::kAnyNumber}},
       {"get", {.Flags = {"reveal"}, .Positionals = 1}},
       {"delete", {.Flags = {"file-only"}, .Positionals = 1}},
       {"import-env", {.Flags = {"blank", "overwrite", "scope", "backend"}}},
       {"secure", {.Flags = {"dry-run"}}},
       {"export", {.Flags = {"reveal"}}},
       {"export-env", {.Flags = {"format", "all"}}},
       {"restore-key", {.Flags = {"stdin"}}},
       {"wipe", {.Flags = {"confirm"}}}});
}

}  // namespace qv::admin::vault
