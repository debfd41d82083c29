// Desktop notifications of a job: one notification of the session's
// notification service, replaced in place as the job goes on. Without a
// session bus or a service that answers in time the job runs without them.
#pragma once

#include <initializer_list>
#include <string>

// The desktop entry the notifications name, so desktops group them and let
// the user silence them there.
#define QDXR_NOTICE_DESKTOP_ENTRY "quillmont-dxr-tools"

// Milliseconds a notification call may take; a service slower than this
// gets no further calls from the job.
#define QDXR_NOTICE_TIMEOUT_MS 200

struct NoticeTexts {
    std::string start;  // summary while the job runs
    std::string page;   // body after each page; "%s" takes the page number
};

// The session bus the notifications go to: DBUS_SESSION_BUS_ADDRESS, else
// the user bus $XDG_RUNTIME_DIR/bus when it is a socket of this user; ""
// when there is none. Never an address that would start a bus.
std::string noticeBusAddress();

// Each "%s" of `text` replaced by the next of `values` (by "" once they
// run out); nothing else of the text is read as a format.
std::string noticeFill(const std::string& text, std::initializer_list<std::string> values);

void noticeStart(const NoticeTexts& texts);
void noticePage(int page);
void noticeDone(const std::string& summary, const std::string& body);
void noticeFailed(const std::string& summary, const std::string& body);
// Lets go of the bus.
void noticeEnd();
