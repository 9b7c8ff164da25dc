// WebKitGTK (with JavaScriptCore and libsoup) reached through dlopen the first
// time a page is shown, instead of being linked: loading and relocating those
// libraries costs some 35 MB resident, which an application whose settings
// window is never opened should not pay. The headers give the types; nothing
// here calls a WebKit function directly, so the linker (--as-needed) leaves the
// libraries out of the program.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <expected>
#include <string>

namespace tovlane {

#define TOVLANE_WEBKIT_FUNCTIONS(X)                                          \
  X(jsc_value_get_context)                                                   \
  X(jsc_value_is_string)                                                     \
  X(jsc_value_new_string)                                                    \
  X(jsc_value_to_string)                                                     \
  X(soup_message_headers_append)                                             \
  X(soup_message_headers_new)                                                \
  X(webkit_memory_pressure_settings_free)                                    \
  X(webkit_memory_pressure_settings_new)                                     \
  X(webkit_memory_pressure_settings_set_poll_interval)                       \
  X(webkit_navigation_action_get_request)                                    \
  X(webkit_network_proxy_settings_free)                                      \
  X(webkit_network_proxy_settings_new)                                       \
  X(webkit_navigation_policy_decision_get_navigation_action)                 \
  X(webkit_permission_request_deny)                                          \
  X(webkit_policy_decision_ignore)                                           \
  X(webkit_policy_decision_use)                                              \
  X(webkit_script_message_reply_ref)                                         \
  X(webkit_script_message_reply_return_value)                                \
  X(webkit_script_message_reply_unref)                                       \
  X(webkit_settings_new_with_settings)                                       \
  X(webkit_uri_request_get_uri)                                              \
  X(webkit_uri_scheme_request_finish_error)                                  \
  X(webkit_uri_scheme_request_finish_with_response)                          \
  X(webkit_uri_scheme_request_get_path)                                      \
  X(webkit_uri_scheme_request_get_uri)                                       \
  X(webkit_uri_scheme_response_new)                                          \
  X(webkit_uri_scheme_response_set_content_type)                             \
  X(webkit_uri_scheme_response_set_http_headers)                             \
  X(webkit_uri_scheme_response_set_status)                                   \
  X(webkit_user_content_manager_add_script)                                  \
  X(webkit_user_content_manager_add_style_sheet)                             \
  X(webkit_user_content_manager_new)                                         \
  X(webkit_user_content_manager_register_script_message_handler_with_reply)  \
  X(webkit_user_content_manager_remove_all_style_sheets)                     \
  X(webkit_user_content_manager_unregister_script_message_handler)           \
  X(webkit_user_script_new)                                                  \
  X(webkit_user_script_unref)                                                \
  X(webkit_user_style_sheet_new)                                             \
  X(webkit_user_style_sheet_unref)                                           \
  X(webkit_web_context_get_type)                                             \
  X(webkit_web_context_get_website_data_manager)                            \
  X(webkit_web_context_register_uri_scheme)                                  \
  X(webkit_web_context_set_cache_model)                                      \
  X(webkit_web_view_evaluate_javascript)                                     \
  X(webkit_web_view_evaluate_javascript_finish)                              \
  X(webkit_web_view_get_type)                                                \
  X(webkit_web_view_get_uri)                                                 \
  X(webkit_web_view_load_html)                                               \
  X(webkit_web_view_load_uri)                                                \
  X(webkit_web_view_reload)                                                  \
  X(webkit_web_view_set_background_color)                                    \
  X(webkit_website_data_manager_new_ephemeral)                               \
  X(webkit_website_data_manager_set_network_proxy_settings)

struct WebKitApi {
#define TOVLANE_WEBKIT_MEMBER(name) decltype(&::name) name = nullptr;
  TOVLANE_WEBKIT_FUNCTIONS(TOVLANE_WEBKIT_MEMBER)
#undef TOVLANE_WEBKIT_MEMBER
};

// Loads the library once (any later call answers the same); the functions, or
// a sentence saying why WebKit cannot be used.
std::expected<const WebKitApi*, std::string> webkit_api();

// Main thread, once no web view or web context is left: gives the resident
// pages of every file mapped since WebKit was loaded back to the system (the
// libraries stay loaded; their pages are read again when next used). Returns
// the bytes of mappings given back.
std::size_t return_webkit_pages();

}  // namespace tovlane
