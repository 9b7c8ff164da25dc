// The capture tools (the OBS profile, the ShareX uploader file, the capture
// account) and the capture account's upload tokens.
#include <mutex>

#include "admin/capture.hpp"
#include "admin/tokens.hpp"
#include "base/blocking_pool.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "commands/admin.hpp"
#include "interface/folder_chooser.hpp"

namespace tovlane {
namespace {

// The capture account and the server command, taken in one hold of the lock.
struct AccountCommand {
  std::string account;
  // Holds the program, its environment and the lease that a restore waits for.
  ServerCommand command;
};
// The caller must hold the App lock. The account name is trimmed but not checked, so an empty one
// is passed on as it is.
std::expected<AccountCommand, std::string> capture_account_command(App& app) {
  auto command = app.server_command();
  if (!command) return std::unexpected(std::move(command.error()));
  return AccountCommand{std::string(trim(app.capture_account)), std::move(*command)};
}

}  // namespace

Answer capture_obs(CommandContext& ctx) {
  std::string downloads, capture;
  GpuState gpu;
  {
    // The paths and the GPU state are copied out, because the folder dialog may stay open for long
    // and must not hold the lock.
    std::lock_guard lock(ctx.shared.mutex);
    downloads = ctx.shared.app.paths().downloads;
    capture = ctx.shared.app.paths().capture;
    gpu = ctx.shared.app.gpu;
  }
  const auto chosen = pick_folder(ctx.shell, ctx.pool, "Where should the profile go?", downloads);
  // No folder chosen is not an error: nothing is written, and the view at the end is the answer.
  if (chosen) {
    // The profile gets its own subfolder: choosing "/home/a" writes "/home/a/Tovlane/basic.ini".
    const std::string folder = join_path(*chosen, "Tovlane");
    if (auto made = make_dirs(folder); !made) return std::unexpected(std::move(made.error()));
    auto written = write_file_creating_parent(join_path(folder, "basic.ini"), obs_profile(capture, gpu));
    if (!written) return std::unexpected(std::move(written.error()));
    (void)ctx.shell.open_uri(folder);  // not shown is not a failure
    std::lock_guard lock(ctx.shared.mutex);
    // Recorded after the write has succeeded, so the view does not name a folder whose profile
    // failed.
    ctx.shared.app.obs_folder = folder;
    ctx.shared.app.log("capture: an OBS profile was written");
    return view_of(ctx.shared.app);
  }
  std::lock_guard lock(ctx.shared.mutex);
  return view_of(ctx.shared.app);
}

// Runs in stages: take the account and command, mint the upload document on the pool, ask where to
// save it, write it, then open it. The lock is held just for the short steps between these.
Answer capture_sharex(CommandContext& ctx) {
  std::expected<AccountCommand, std::string> taken;
  std::string downloads;
  {
    std::lock_guard lock(ctx.shared.mutex);
    taken = capture_account_command(ctx.shared.app);
    downloads = ctx.shared.app.paths().downloads;
  }
  if (!taken) return std::unexpected(std::move(taken.error()));
  // Capturing by reference works because `run_blocking` hands back the result before this function
  // goes on, so `taken` outlives the work.
  auto document = run_blocking(ctx.pool, [&taken] {
    return admin::mint_sxcu(taken->command.program, taken->command.env, taken->account);
  });
  // The server's part is done: a restore need not wait for the save dialog.
  taken->command.lease.release();
  if (!document) return std::unexpected(std::move(document.error()));
  {
    std::lock_guard lock(ctx.shared.mutex);
    // Logged before the dialog, since the token has been minted whether or not the file is then
    // saved.
    ctx.shared.app.log("capture: a ShareX upload token was minted");
  }
  auto path = run_blocking(ctx.pool, [&ctx, &downloads]() -> std::expected<std::optional<std::string>, std::string> {
    return ctx.shell.pick_save_blocking("Save", downloads, "Tovlane.sxcu", "ShareX uploader", "sxcu");
  });
  // A dialog that failed and one that was cancelled end the same way: the view is answered, with a
  // log line.
  if (!path || !*path) {
    // The document carries the upload token, so its text is dropped before waiting for the lock.
    document->clear();
    std::lock_guard lock(ctx.shared.mutex);
    ctx.shared.app.log("capture: the ShareX file was not saved");
    return view_of(ctx.shared.app);
  }
  // The first star opens the expected, the second the optional; both were checked above.
  const std::string& file = **path;
  auto written = write_file_creating_parent(file, document->view(), true);
  // Cleared before the write's result is looked at, so the failing path drops the text too.
  document->clear();
  if (!written) return std::unexpected(std::move(written.error()));
  const bool opened = ctx.shell.open_uri(file).has_value();
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  app.sharex_file = file;
  // The rows listed earlier do not include the token just minted, so they are dropped until
  // `list_tokens` runs again.
  app.tokens.clear();
  app.log(opened ? "capture: the ShareX file was saved and opened"
                 : "capture: the ShareX file was saved; ShareX did not open it");
  return view_of(app);
}

Answer set_capture_account(CommandContext& ctx, std::string_view account) {
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  app.capture_account = std::string(trim(account));
  // The rows belong to the account they were listed for. They are cleared even when the same name
  // is set again.
  app.tokens.clear();
  return view_of(app);
}

// Replaces the rows as a whole on success; on failure the earlier ones stay.
Answer list_tokens(CommandContext& ctx) {
  std::expected<AccountCommand, std::string> taken;
  {
    std::lock_guard lock(ctx.shared.mutex);
    taken = capture_account_command(ctx.shared.app);
  }
  if (!taken) return std::unexpected(std::move(taken.error()));
  auto rows = run_blocking(ctx.pool, [&taken] {
    return admin::list_upload_tokens(taken->command.program, taken->command.env, taken->account);
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::lock_guard lock(ctx.shared.mutex);
  ctx.shared.app.tokens = std::move(*rows);
  return view_of(ctx.shared.app);
}

Answer revoke_token(CommandContext& ctx, std::string id) {
  std::expected<AccountCommand, std::string> taken;
  {
    std::lock_guard lock(ctx.shared.mutex);
    taken = capture_account_command(ctx.shared.app);
  }
  if (!taken) return std::unexpected(std::move(taken.error()));
  auto revoked = run_blocking(ctx.pool, [&taken, &id] {
    return admin::revoke_upload_token(taken->command.program, taken->command.env, taken->account, id);
  });
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  app.log("capture: a token was revoked");
  // A view into `id`, which is this function's own copy and outlives the erase below.
  const auto gone = trim(id);
  // The row is taken out of the list here instead of asking the server again. An id sent as " 12 "
  // still removes row "12", because the comparison uses the trimmed text.
  std::erase_if(app.tokens, [gone](const TokenRow& row) { return row.id == gone; });
  return view_of(app);
}

}  // namespace tovlane
