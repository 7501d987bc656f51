/*
 * Counts live KeyQuestionsRefused guards per thread, and questions are allowed only at zero, so
 * nested guards stack and a guard on one thread never affects another.
 */
#include "data_protection.h"

namespace telmir {

namespace {
thread_local int questionRefusals = 0;
}  // namespace

KeyQuestionsRefused::KeyQuestionsRefused() {
    ++questionRefusals;
}
KeyQuestionsRefused::~KeyQuestionsRefused() {
    --questionRefusals;
}
bool keyQuestionsAllowed() {
    return questionRefusals == 0;
}

const Error& errKeyNeedsUser() {
    // A single static instance, so every refusal hands back a reference to the same Error object.
    static const Error e("the keyring has to ask the user");
    return e;
}

}  // namespace telmir
