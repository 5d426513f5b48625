// Implements live_check.h.
#include "api/live_check.h"

#include "api/answer.h"
#include "korvane/host_window.h"

// Answers with a single character after the standard opening, chosen afresh by hostIsPresent() for
// each request.
void liveCheckHandler(RequestContext* context) {
    TextBuffer body;
    initText(&body, nullptr);
    beginAnswer(&body);
    appendChar(&body, hostIsPresent() ? '1' : '0');
    answerText(context, &body);
    freeText(&body);
}
