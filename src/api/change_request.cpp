// Implements change_request.h.
#include "api/change_request.h"

#include "api/answer.h"
#include "api/ticket.h"
#include "http/request_context.h"
#include "korvane/host_window.h"
#include "snapshot/snapshot.h"

bool admitChange(const RequestContext* context, bool parametersAcceptable) {
    bool ticketValid = consumeTicket(context->query);
    bool present = hostIsPresent(context->snapshot->instanceIndex);
    return ticketValid && parametersAcceptable && present;
}

void finishChange(RequestContext* context, ChangeOutcome outcome, uint32_t kind) {
    if (outcome != changeFailed) notifyHost(context->snapshot->instanceIndex, kind);
    // Constants: the outcome reaches the client even with no memory left.
    answerConstant(context, outcome == changeDone ? "\xEF\xBB\xBF" "1" : "\xEF\xBB\xBF" "0");
}
