/*
 * Turns line statuses, write outcomes and sensor answers into an End, where Done means go on, and
 * notes in Run how far the contact got and what failed last.
 */
#include "run.h"

namespace app {

End end_of(RTU_Status status) {
    switch (status) {
        case RTU_Status::Stopped: return End::Stopped;
        case RTU_Status::Expired: return End::Expired;
        case RTU_Status::PortLost: return End::PortLost;
        default: return End::Done;
    }
}

End end_of(Written w) {
    switch (w) {
        case Written::Ok: return End::Done;
        case Written::Stopped: return End::Stopped;
        case Written::Expired: return End::Expired;
        case Written::ReaderGone: return End::ReaderGone;
        case Written::Failed: return End::OutputFailed;
    }
    return End::Failed;
}

void asking(Run &run) {
    // Only None moves up, so a sensor that has Answered is not set back to Asked by the next
    // request.
    if (run.contact == Contact::None) run.contact = Contact::Asked;
}

End printed(Run &run, Written w) {
    note(run.out, w);
    return end_of(run.out.end);
}

End went(Run &run, const KLX74B_Outcome &outcome) {
    if (outcome.status == RTU_Status::Ok) {
        run.contact = Contact::Answered;
        run.tally.recent = Failing{};
        return end_of(run.out.end);
    }
    run.last_outcome = outcome;
    return end_of(outcome.status);
}

}  // namespace app
