/*
 * Rows for the rule of where KAVRO.ini is and how the file there stands
 * (filter/SettingsLocation.h). The nginx module keeps a C copy of the rule,
 * which is checked against these same rows; so this header is C as well as
 * C++. The paths are POSIX paths, and letter case counts in them.
 */
#ifndef QELMOR_TESTS_SUPPORT_SETTINGS_LOCATION_CASES_H
#define QELMOR_TESTS_SUPPORT_SETTINGS_LOCATION_CASES_H

/* The filter library's path and the program's give the settings file. */
struct SettingsPathCase {
    const char* name;
    const char* library; /* "" when no library of the filter's name is loaded */
    const char* executable;
    const char* expected;
};

static const struct SettingsPathCase kSettingsPathCases[] = {
    {"named qelmor.so: its own folder", "/opt/guard/qelmor.so", "/usr/sbin/nginx",
     "/opt/guard/KAVRO.ini"},
    {"renamed: the program's folder", "/opt/guard/guard.so", "/usr/sbin/nginx",
     "/usr/sbin/KAVRO.ini"},
    {"a longer name is another name", "/opt/guard/qelmor.so.1", "/usr/sbin/nginx",
     "/usr/sbin/KAVRO.ini"},
    {"letter case counts", "/opt/guard/QELMOR.SO", "/usr/sbin/nginx", "/usr/sbin/KAVRO.ini"},
    {"a folder named like the library", "/opt/qelmor.so/filter.so", "/usr/sbin/nginx",
     "/usr/sbin/KAVRO.ini"},
    {"no library found: the program's folder", "", "/usr/local/bin/qelmor-serve",
     "/usr/local/bin/KAVRO.ini"},
    {"library at the root", "/qelmor.so", "/usr/sbin/nginx", "/KAVRO.ini"},
    {"folders kept as written", "/srv//site.d/./qelmor.so", "/usr/sbin/nginx",
     "/srv//site.d/./KAVRO.ini"},
    {"a name without a folder stands alone", "qelmor.so", "/usr/sbin/nginx", "KAVRO.ini"},
    {"neither path known", "", "", "KAVRO.ini"},
    /* The qelmor tool, asked for the installed filter's settings. */
    {"the tool and the installed filter", "/usr/lib/qelmor/qelmor.so", "/usr/bin/qelmor",
     "/usr/lib/qelmor/KAVRO.ini"},
};

/* What a test puts at the settings file's path before it looks. */
enum SettingsFileMade {
    SETTINGS_FILE_REGULAR,      /* a regular file */
    SETTINGS_FILE_NONE,         /* nothing */
    SETTINGS_FILE_FOLDER,       /* a folder */
    SETTINGS_FILE_FIFO,         /* a FIFO, which must never be opened */
    SETTINGS_FILE_LINK,         /* a link to a regular file */
    SETTINGS_FILE_DANGLING,     /* a link to nothing */
    SETTINGS_FILE_UNDER_A_FILE, /* a path that runs through a regular file */
};

/* How the file then stands. */
enum SettingsFileExpected {
    SETTINGS_FILE_IS_PRESENT,
    SETTINGS_FILE_IS_MISSING,
    SETTINGS_FILE_IS_NOT_REGULAR,
    SETTINGS_FILE_IS_UNREADABLE,
};

struct SettingsFileCase {
    const char* name;
    enum SettingsFileMade made;
    enum SettingsFileExpected expected;
};

static const struct SettingsFileCase kSettingsFileCases[] = {
    {"a regular file", SETTINGS_FILE_REGULAR, SETTINGS_FILE_IS_PRESENT},
    {"nothing there", SETTINGS_FILE_NONE, SETTINGS_FILE_IS_MISSING},
    {"a folder", SETTINGS_FILE_FOLDER, SETTINGS_FILE_IS_NOT_REGULAR},
    {"a FIFO", SETTINGS_FILE_FIFO, SETTINGS_FILE_IS_NOT_REGULAR},
    {"a link to a regular file", SETTINGS_FILE_LINK, SETTINGS_FILE_IS_PRESENT},
    {"a link to nothing", SETTINGS_FILE_DANGLING, SETTINGS_FILE_IS_MISSING},
    {"a path through a file", SETTINGS_FILE_UNDER_A_FILE, SETTINGS_FILE_IS_MISSING},
};

#endif
