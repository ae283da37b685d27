#pragma once
// Carrying out one catalogue change that the sync pass has already written
// ahead into the journal: the new content is uploaded, the catalogue object
// stored and the folder head moved to it, telling the service in the same
// request which part objects to keep, trash, delete and reclassify. When the
// service refuses for want of room in «Всегда доступно» or of a computer
// with a reserve, the local moves of the change are put back.
#include "core/error_code.h"
#include "desktop-core/catalog/sync_progress.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/sync/journal_records.h"
#include "desktop-core/sync/sync_root.h"

namespace sc {

// Success once the head names the operation's catalogue (then every upload
// is reported Protected, in order). Otherwise the first failure's code; the
// file being uploaded when it happened is reported Held. The journal is not
// touched: the caller clears the operation after success, and parts stored
// before a failure are in the receipts file, so applying the same operation
// again does not send them twice.
//
// `must_replan`, when given, is set on a failure after which the operation
// can never be applied as written: a part the service already holds was not
// sealed from the bytes its entry describes (the file changed while it was
// sealed and has changed back since, or the part's receipt is gone). The
// caller then drops the operation, so the file is planned again with new
// part ids; publishing it would put a part into the catalogue that does not
// match the entry, which no other computer could ever open.
[[nodiscard]] Status apply_operation(const SyncRoot& root, TransferContext& context, const Operation& operation,
                                     const ProgressCallback& progress, bool* must_replan = nullptr);

}  // namespace sc
