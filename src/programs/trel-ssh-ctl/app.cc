/*
 * Builds the trel-ssh-ctl command line, runs it and turns the outcome into an exit code. A
 * `before` hook prepares the environment, the context and the host ID, and how much of that it
 * does depends on the command. The hook and the actions share two objects, the identity paths and
 * the session deadline, through shared pointers held by the lambdas. An action therefore relies on
 * the hook having filled them first.
 */
#include "programs/trel-ssh-ctl/app.h"

#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "base/quote.h"
#include "ctl/check.h"
#include "ctl/commands.h"
#include "ctl/principals.h"
#include "ctl/status.h"
#include "confighome/confighome.h"
#include "confighome/version.h"
#include "identity/identity.h"
#include "statefile/state.h"

namespace trel::ssh_ctl {

namespace {

using cli::FlagInfo;

cli::FlagList GlobalFlags() {
  return {
      ctl::HostIDFlag(),
      std::make_shared<cli::StringFlag>(
          FlagInfo{.name = "context",
                   .usage = "The <name> of the CA context to use for the given command."}),
      std::make_shared<cli::StringFlag>(
          FlagInfo{.name = "proxy", .usage = "The <url> of the HTTPS proxy."}),
  };
}

cli::FlagList RegisterFlags() {
  return {
      std::make_shared<cli::StringFlag>(
          FlagInfo{.name = "hostname", .usage = "The `name` of the host to register."}),
      std::make_shared<cli::StringSliceFlag>(
          FlagInfo{.name = "tag",
                   .usage = "The tag `key=value` to associate with the host.\n"
                            "This flag can be used multiple times."}),
      std::make_shared<cli::StringFlag>(
          FlagInfo{.name = "bastion",
                   .usage = "The bastion `host` that proxies connections to the given hostname."}),
      std::make_shared<cli::BoolFlag>(
          FlagInfo{.name = "is-bastion", .usage = "Registers the given hostname as a bastion."}),
  };
}

}  // namespace

// `identity_paths` is not called while the application is built, only from the hook, since its
// answer depends on the context that the run selects.
cli::App NewApp(const ctl::Runtime& runtime, std::function<identity::Paths()> identity_paths) {
  cli::App app;
  app.name = "trel-ssh-ctl";
  app.help_name = "trel-ssh-ctl";
  app.usage = "Varnel inventory management tool";
  app.version = confighome::Version();
  app.print_version = [](cli::Context&) { confighome::PrintVersion(); };
  app.flags = GlobalFlags();
  // Owned by the application, so that the deadline ends with the run.
  auto deadline = std::make_shared<ctl::SessionDeadline>();
  // The identity files, made once the context is chosen.
  auto files = std::make_shared<identity::Paths>();
  // Makes a new Runtime at each call, because `files` is filled only during the run; one made
  // here, once, would lack the identity paths.
  auto command_runtime = [runtime, files] {
    ctl::Runtime rt = runtime;
    rt.identity = *files;
    return rt;
  };
  // The Runtime gets a plain pointer to the deadline. The shared pointer in this lambda keeps the
  // deadline alive, so such a Runtime must not outlive the application.
  auto session_runtime = [command_runtime, deadline] {
    ctl::Runtime rt = command_runtime();
    rt.deadline = deadline.get();
    return rt;
  };
  app.before = [deadline, session_runtime, identity_paths,
                files](cli::Context& ctx) -> base::Status {
    // Empty when no command was given; such a run then takes the same path as `register` or
    // `renew`.
    const std::string command = ctx.Args().empty() ? "" : ctx.Args().front();
    // The identity is read from the context asked for: it comes first.
    auto choose_context = [&ctx, &identity_paths, &files]() -> base::Status {
      // The order matters: the paths are asked for only after the context is selected, and a
      // failed selection leaves `files` as it was. Capturing by reference is enough, as this
      // lambda does not leave the hook.
      TREL_RETURN_IF_ERROR(selectContext(ctx));
      *files = identity_paths();
      return base::Status::Ok();
    };
    // `status` judges a missing or broken identity itself, as monitoring
    // expects, instead of failing here.
    if (command == "status") {
      *files = identity_paths();
      return base::Status::Ok();
    }
    // `principals` runs for sshd as an unprivileged user: it reads the
    // lookup index alone, never the configuration home or the identity.
    if (command == "principals") return base::Status::Ok();
    // `check` reports a broken identity line by line, in the context
    // asked for.
    if (command == "check") return choose_context();
    // What is left here, apart from `session`, needs all three steps, and the first failure ends
    // the run before the action. loadHostID comes last because it takes the paths that
    // choose_context stores.
    if (command != "session") {
      TREL_RETURN_IF_ERROR(setupEnvironment(ctx));
      TREL_RETURN_IF_ERROR(choose_context());
      return loadHostID(ctx, *files);
    }
    // A login waits for `session`: its clock starts before the hook reads
    // any file.
    const ctl::Runtime rt = session_runtime();
    // `rt` was made before the context was chosen, so its identity is not filled in yet. That does
    // no harm: Arm is given only the user, the syslog path, the logger and the timeout, and the
    // session action makes a Runtime of its own.
    deadline->Arm(rt.getenv("PAM_USER"), rt.paths.syslog, rt.fallback_logger, ctl::kSessionTimeout);
    // The steps are chained instead of returning early, so that a failure in any of them reaches
    // LogSessionError below. The first error is the one kept, since later steps are skipped.
    base::Status s = setupEnvironment(ctx);
    if (s.ok()) s = choose_context();
    if (s.ok()) s = loadHostID(ctx, *files);
    if (!s.ok()) ctl::LogSessionError(s.error(), rt);
    return s;
  };
  app.commands = {
      cli::Command{
          .name = "register",
          .usage = "add a host to the inventory",
          .flags = RegisterFlags(),
          .action = [command_runtime](
                        cli::Context& ctx) { return ctl::registerAction(ctx, command_runtime()); }},
      cli::Command{.name = "unregister",
                   .usage = "removes a host from the inventory",
                   .action =
                       [command_runtime](cli::Context& ctx) {
                         return ctl::unregisterAction(ctx, command_runtime());
                       }},
      cli::Command{.name = "session",
                   .usage = "notify the open and close of sessions",
                   .action =
                       [session_runtime](cli::Context& ctx) {
                         // Made anew, after the hook has stored the identity paths; it points to
                         // the same deadline the hook armed.
                         const ctl::Runtime rt = session_runtime();
                         base::Status s = ctl::sessionAction(ctx, rt);
                         // The hook logs failures from before the action, and this logs those of
                         // the action itself, so each is logged once. The status is still returned
                         // to the caller.
                         if (!s.ok()) ctl::LogSessionError(s.error(), rt);
                         return s;
                       }},
      cli::Command{.name = "status",
                   .usage = "show how the access data daemon is doing",
                   .flags = ctl::StatusFlags(),
                   .action =
                       [files](cli::Context& ctx) {
                         // `files` is read when the action runs, not when this list is built. For
                         // `status` the hook fills it without selecting a context or setting up
                         // the environment.
                         return ctl::statusAction(ctx, ctl::StatusRuntime{.identity = *files});
                       }},
      cli::Command{
          .name = "renew",
          .usage = "renew the host's identity certificate",
          .flags = {std::make_shared<cli::BoolFlag>(
                        FlagInfo{.name = "if-needed",
                                 .usage = "Renew only once two thirds of the certificate's "
                                          "validity have passed."}),
                    std::make_shared<cli::BoolFlag>(
                        FlagInfo{.name = "unless-daemon-renews",
                                 .usage = "Do nothing while trel-ssh-metadata runs and renews the "
                                          "certificate itself (as its state file says)."}),
                    std::make_shared<cli::StringFlag>(
                        FlagInfo{.name = "state-file",
                                 .usage = "The `path` of the daemon's state file."},
                        statefile::kDefaultStateFile)},
          .action = [command_runtime](
                        cli::Context& ctx) { return ctl::renewAction(ctx, command_runtime()); }},
      cli::Command{.name = "check",
                   .usage = "check the configuration home and the identity files it names",
                   .flags = ctl::CheckFlags(),
                   .action =
                       [files](cli::Context& ctx) {
                         // By now the hook has selected the context and stored its paths, but has
                         // run neither setupEnvironment nor loadHostID.
                         return ctl::checkAction(ctx, ctl::CheckRuntime{.identity = *files});
                       }},
      cli::Command{.name = "principals",
                   .usage = "print the principal a certificate needs to log in as a served user",
                   .args_usage = "USER",
                   .action = [](cli::Context& ctx) { return ctl::principalsAction(ctx); }},
  };
  return app;
}

// Takes a finished application, so a caller can pass one built with its own Runtime and paths; Run
// uses NewApp's default arguments.
int RunApp(const cli::App& app, const std::vector<std::string>& args) {
  auto result = app.Run(args);
  // Flushed before the error is written, so that the command's output comes ahead of it where both
  // streams end in the same place.
  std::cout.flush();
  if (!result.ok()) {
    // Errors repeat what servers and files said: escaped, that text cannot
    // drive the terminal or add lines of its own.
    std::cerr << base::EscapeControls(result.error().Text()) << "\n";
    return 1;
  }
  // The exit code is the one the run produced, so a run without an Error can still end with a code
  // other than 0.
  return *result;
}

int Run(const std::vector<std::string>& args) { return RunApp(NewApp(), args); }

}  // namespace trel::ssh_ctl
