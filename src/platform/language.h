// The language the user reads. The console setup and the start-up errors on
// Linux speak it: Japanese, in the dialog's own words, when it is Japanese,
// English otherwise. The Windows program keeps its Japanese texts.
#pragma once

// True when the user's language is Japanese: on POSIX the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty begins with "ja"; on
// Windows the user's interface language is Japanese. Read once.
bool userLanguageIsJapanese();

// A text said in both languages.
struct Spoken {
    const char* japanese;
    const char* english;
};

inline const char* spoken(const Spoken& text) {
    return userLanguageIsJapanese() ? text.japanese : text.english;
}
