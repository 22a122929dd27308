#pragma once
// Where each subsystem adds its commands to the table.
#include "commands/command_table.h"

namespace ormel {

// get_accounts, auth_problems, provider_info.
void register_account_commands(CommandTable& t);

// wake_sync, set_active, is_online, network_available.
void register_surface_commands(CommandTable& t);

// list_messages, folder_unread, unread_counts, list_folders, search_local, suggest_contacts.
void register_store_commands(CommandTable& t);

// move_message, move_to_inbox, trash_message, undo_op.
void register_pending_op_commands(CommandTable& t);

// refresh, load_more, search_server.
void register_sync_commands(CommandTable& t);

// update_account, add_account, change_servers, change_password, remove_account, retry_login.
void register_setup_commands(CommandTable& t);

// open_message, save_attachment, open_attachment, files_info, open_url.
void register_read_commands(CommandTable& t);

// draft_to_compose.
void register_compose_commands(CommandTable& t);
// send_email, save_draft, outbox_list, retry_send, cancel_send.
void register_outbox_commands(CommandTable& t);
// pick_files.
void register_file_picker_commands(CommandTable& t);
// set_unread_badge, print_page, set_autostart, get_autostart.
void register_desktop_commands(CommandTable& t);
// check_update, install_update.
void register_update_commands(CommandTable& t);

}  // namespace ormel
