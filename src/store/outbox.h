#pragma once
// Table `outbox`: messages waiting to be sent. The caller holds the database lock.
#include <string>

#include "core/error.h"
#include "store/database.h"

namespace ormel {

// Every queued or waiting row due now.
Status make_outbox_due(Database& db);

// The account's rows that wait for a new password go back to the queue, due now, without
// their error.
Status requeue_password_waits(Database& db, const std::string& account);

}  // namespace ormel
