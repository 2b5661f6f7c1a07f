// The one redaction rule: which keys name a secret (by their words), the
// free-text forms it finds, JSON inside a text and JSON values, and what it
// must leave alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/redact.hpp"

namespace plivon {
namespace {

TEST(Redaction, KeysNameASecretByTheirWords) {
    struct Case {
        const char* key;
        bool secret;
    };
    const std::vector<Case> cases{
        // Each word of the rule, alone and in each case style.
        {"password", true},
        {"passwd", true},
        {"pin", true},
        {"PIN", true},
        {"secret", true},
        {"token", true},
        {"Authorization", true},
        {"apikey", true},
        {"APIKEY", true},
        {"cookie", true},
        {"otp", true},
        {"pin_hash", true},
        {"pinHash", true},
        {"PINHash", true},
        {"pin-hash", true},
        {"is_pin_enabled", true},
        {"isPinEnabled", true},
        {"new_password", true},
        {"passwordHash", true},
        {"device_secret", true},
        {"deviceSecret", true},
        {"jwt_secret", true},
        {"access_token", true},
        {"refreshToken", true},
        {"X-Device-Token", true},
        {"api_key", true},
        {"apiKey", true},
        {"APIKey", true},
        {"X-Api-Key", true},
        {"api key", true},
        {"Set-Cookie", true},
        {"otpCode", true},
        {"OTPCode", true},
        {"pin2", true},
        {"v2Token", true},
        {"token_count", true},
        {"drawer_pin", true},
        // Words that only contain, or are near, one of them.
        {"pinned", false},
        {"spinach", false},
        {"opinion", false},
        {"tokenize", false},
        {"tokens", false},
        {"pins", false},
        {"pincode", false},
        {"secretary", false},
        {"passport", false},
        {"cookies", false},
        {"hotpot", false},
        {"keyboard", false},
        {"api", false},
        {"key", false},
        {"api_version", false},
        {"name", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(base::is_secret_key(c.key), c.secret) << c.key;
}

TEST(Redaction, FreeTextFormsAreRedacted) {
    const std::string jwt =
        "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ0eXAiOiJkZXZpY2UiLCJkZXZpY2VfaWQiOiJkZXYtMSJ9.c2lnbmF0dXJl_-x";
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases{
        // key=value and key: value, bare and quoted.
        {"login failed password=hunter2xy token=tok-Zq81 secret: s3cr3tvalue pin_hash=$2b$12$abcdefgh",
         "login failed password=[redacted] token=[redacted] secret: [redacted] pin_hash=[redacted]"},
        {"PIN: 4321, Password=Secret1", "PIN: [redacted], Password=[redacted]"},
        {"access_token=a1 refresh_token:r2 deviceSecret=s3 pinHash=h4 isPinEnabled=1",
         "access_token=[redacted] refresh_token:[redacted] deviceSecret=[redacted] pinHash=[redacted] "
         "isPinEnabled=[redacted]"},
        {"password = 'two words' and otp : 123456", "password = '[redacted]' and otp : [redacted]"},
        {"deviceSecret=\"ds 9\" next", "deviceSecret=\"[redacted]\" next"},
        {"GET /x?auth_token=abc&page=2", "GET /x?auth_token=[redacted]&page=2"},
        {"--api-key=k1 API key: k2 X-Api-Key: k3", "--api-key=[redacted] API key: [redacted] X-Api-Key: [redacted]"},
        {"Cookie: sid=abc; Path=/", "Cookie: [redacted]; Path=/"},
        {"authorization=abc123&next=1", "authorization=[redacted]&next=1"},
        // Credentials after a scheme, with or without a key before them.
        {"Authorization: Bearer eyJhbGciOi.x.y sent", "Authorization: [redacted] sent"},
        {"refused POST /sync/push auth=Bearer tok-Planted-77aa.x~y+z/w== (device)",
         "refused POST /sync/push auth=Bearer [redacted] (device)"},
        {"header was bearer\tabc123", "header was bearer\t[redacted]"},
        {"sent Basic dXNlcjpwYXNzd29yZA== to it", "sent Basic [redacted] to it"},
        {"sent Basic dXNlcjpwYXNzd29yZA to it", "sent Basic [redacted] to it"},
        // A JSON Web Token wherever it stands.
        {"token was " + jwt + ", expired", "token was [redacted], expired"},
        {"jwt=" + jwt, "jwt=[redacted]"},
        {"(" + jwt + ".more.parts)", "([redacted])"},
        {"eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0. unsigned", "[redacted] unsigned"},
        // Already redacted stays as it was.
        {"token=[redacted] pin: \"[redacted]\" Bearer [redacted]",
         "token=[redacted] pin: \"[redacted]\" Bearer [redacted]"},
        {"password=", "password="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::redact_secrets(c.in), c.out) << c.in;
        EXPECT_EQ(base::redact_secrets(c.out), c.out) << "twice: " << c.in;
    }
}

TEST(Redaction, JsonInsideATextStaysJson) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases{
        {R"({"pin":"1234","device_secret":"ds-9a8b","name":"Asha"})",
         R"({"pin":"[redacted]","device_secret":"[redacted]","name":"Asha"})"},
        {R"({"password": "two words", "ok":true})", R"({"password": "[redacted]", "ok":true})"},
        // A number, a boolean, an object or an array after a secret key
        // becomes a string; a null is kept.
        {R"({"pin":5678,"is_pin_enabled":true,"pin_hash":null,"n":1})",
         R"({"pin":"[redacted]","is_pin_enabled":"[redacted]","pin_hash":null,"n":1})"},
        {R"({"token":{"value":"t-1","exp":[1,{"a":"}"}]},"next":"k"})", R"({"token":"[redacted]","next":"k"})"},
        {R"({"cookie" : ["a=1","b=2"], "id":"x"})", R"({"cookie" : "[redacted]", "id":"x"})"},
        // Escaped quotes inside the value, and a backslash before the end.
        {R"({"password":"pa\"ss","next":1})", R"({"password":"[redacted]","next":1})"},
        {R"({"password":"pass\\","next":1})", R"({"password":"[redacted]","next":1})"},
        // A request quoted inside a JSON string, and free-text forms in one.
        {R"({"message":"refused {\"username\":\"o@x\",\"password\":\"pw\\\"x\",\"pin\":80417263}","code":4})",
         R"({"message":"refused {\"username\":\"o@x\",\"password\":\"[redacted]\",\"pin\":\"[redacted]\"}","code":4})"},
        {R"({"message":"echo {\"token\":{\"v\":\"a}b\"},\"n\":2}"})",
         R"({"message":"echo {\"token\":\"[redacted]\",\"n\":2}"})"},
        {R"({"error":"bad auth=Bearer abc.def, pin=12"})", R"({"error":"bad auth=Bearer [redacted], pin=[redacted]"})"},
        {R"({"note":"pin=\"1 2\" ok"})", R"({"note":"pin=\"[redacted]\" ok"})"},
    };
    for (const auto& c : cases) {
        const std::string out = base::redact_secrets(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_TRUE(nlohmann::json::accept(out)) << out;
    }
}

TEST(Redaction, JsonValuesAreRedactedByKeyAndByText) {
    auto value = nlohmann::json::parse(R"({
        "error": "refused",
        "message": "Invalid credentials, Authorization: Bearer tok-1 and password=pw-2",
        "request": {"username": "owner@example.com", "password": "pw-3", "pinHash": "h", "pin_code_length": 4,
                    "otp": null, "devices": [{"device_secret": {"nested": "s-4"}, "name": "Till"}]},
        "pinned": true, "tokenize": "yes", "count": 3
    })");
    base::redact_json_secrets(value);
    EXPECT_EQ(value, nlohmann::json::parse(R"({
        "error": "refused",
        "message": "Invalid credentials, Authorization: [redacted] and password=[redacted]",
        "request": {"username": "owner@example.com", "password": "[redacted]", "pinHash": "[redacted]",
                    "pin_code_length": "[redacted]", "otp": null,
                    "devices": [{"device_secret": "[redacted]", "name": "Till"}]},
        "pinned": true, "tokenize": "yes", "count": 3
    })"));
}

TEST(Redaction, WhatOnlyLooksLikeASecretIsKept) {
    const std::vector<std::string> kept{
        "token expired: sign in again; spin=3 pins=4 tokens=5 secretary=Ravi pinned=yes spinach: 2 opinion=ok",
        "tokenize=on pincode=411001 passport: P123",
        "Device token renewal failed: 401",
        "Cloud token refresh failed with status 401 Unauthorized",
        "version 1.2.3 at 192.168.1.50:9388, host api.example.com, file backup.2024.db",
        "eyes.eyebrows.eyelids and eyJ.only.one",
        "Basic plan expired; basic settings saved; Bearer",
        "the pin:: scope and token::parse",
        "id 123e4567-e89b-12d3-a456-426614174000 ok",
        "nothing to see here",
        "",
    };
    for (const auto& text : kept) EXPECT_EQ(base::redact_secrets(text), text) << text;
}

TEST(Redaction, EveryLogLineAndEveryQuotedValuePassesTheRule) {
    log::Capture capture;
    log::info(log::kRootTarget, "push refused: {} ({})", "auth=Bearer tok-Zq81", log::untrusted(R"({"pin":"4321"})"));
    // Escaping doubles a backslash: the quoted JSON is redacted before that.
    log::info(log::kRootTarget, "body {}", log::untrusted(R"({"m":"{\"password\":\"hunter2xy\"}"})"));
    EXPECT_TRUE(capture.contains(R"(push refused: auth=Bearer [redacted] ({"pin":"[redacted]"}))"));
    EXPECT_TRUE(capture.contains(R"(body {"m":"{\\"password\\":\\"[redacted]\\"}"})"));
    for (const char* secret : {"tok-Zq81", "4321", "hunter2xy"}) EXPECT_FALSE(capture.contains(secret)) << secret;
}

// A JSON text quoted inside a JSON string, and that one inside another, to
// any depth: each depth is read as the first, and what is left is still
// JSON at every depth.
TEST(Redaction, JsonQuotedAtEveryDepthIsReadAsOnce) {
    const nlohmann::json inner = {{"password", "p\"w-9\\"},
                                  {"pin", 80417263},
                                  {"token", {{"v", "a}b"}, {"w", nlohmann::json::array({1, "]"})}}},
                                  {"note", "a \"quoted\" \\ word, pin=5566"},
                                  {"name", "Asha"}};
    std::string text = inner.dump();
    for (int depth = 0; depth <= 4; ++depth) {
        const std::string out = base::redact_secrets(text);
        for (const char* secret : {"w-9", "80417263", "a}b", "5566"}) {
            EXPECT_EQ(out.find(secret), std::string::npos) << "depth " << depth << ": " << out;
        }
        // Down through every quoting to the object itself.
        std::string level = out;
        for (int d = depth; d > 0; --d) {
            const auto wrapper = nlohmann::json::parse(level, nullptr, false);
            ASSERT_TRUE(wrapper.is_object()) << "depth " << depth << " at " << d << ": " << level;
            const std::string message = wrapper.value("m", "");
            ASSERT_TRUE(message.starts_with("refused ")) << message;
            level = message.substr(std::string_view("refused ").size());
        }
        const auto read = nlohmann::json::parse(level, nullptr, false);
        ASSERT_TRUE(read.is_object()) << "depth " << depth << ": " << level;
        EXPECT_EQ(read["password"], "[redacted]") << depth;
        EXPECT_EQ(read["pin"], "[redacted]") << depth;
        EXPECT_EQ(read["token"], "[redacted]") << depth;
        EXPECT_EQ(read["note"], "a \"quoted\" \\ word, pin=[redacted]") << depth;
        EXPECT_EQ(read["name"], "Asha") << depth;
        std::string quoted = "refused ";
        quoted += text;
        text = nlohmann::json{{"m", quoted}, {"n", depth}}.dump();
    }
    // The form a cloud's body kept as text shows it in.
    EXPECT_EQ(base::redact_secrets(R"(upstream: {\\\"password\\\":\\\"pw-2\\\",\\\"id\\\":7})"),
              R"(upstream: {\\\"password\\\":\\\"[redacted]\\\",\\\"id\\\":7})");
}

// A line of the program's words and the outside values it quotes is read in
// one pass: a secret key of the line before a value makes it the value; a
// secret that starts inside a value ends with it; the values are escaped
// after the pass, and a text that passed already is not read again.
TEST(Redaction, ALineIsReadOnceWithTheValuesItQuotes) {
    struct Case {
        const char* what;
        base::Redacted line;
        std::string out;
    };
    const std::vector<Case> cases{
        {"the line's key gives the value", log::redacted_line("pin={} for {}", log::untrusted("4321"), "till"),
         "pin=[redacted] for till"},
        {"a quote opened inside a value ends with it",
         log::redacted_line("user {} (till 7)", log::untrusted(R"({"password":"x)")),
         R"(user {"password":"[redacted] (till 7))"},
        {"a key starts where a value does", log::redacted_line("id{}", log::untrusted("token=abc")),
         "idtoken=[redacted]"},
        {"escaped once its secrets are out",
         log::redacted_line("body {}", log::untrusted("{\"password\":\"pa\\\"ss\"}\nnext")),
         "body {\"password\":\"[redacted]\"}\\nnext"},
        {"cut after the pass", log::redacted_line("{}", log::untrusted("token=" + std::string(40, 'k') + " end", 20)),
         "token=[redacted] end"},
        {"values side by side", log::redacted_line("{}{}", log::untrusted("a"), log::untrusted("pin: 9")),
         "apin: [redacted]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.line.str(), c.out) << c.what;

    const base::Redacted once = base::redact("M-once token=abc");
    EXPECT_EQ(once.str(), "M-once token=[redacted]");
    base::RedactionProbe probe;
    EXPECT_EQ(log::redacted_line("[Sync] {}", once).str(), "[Sync] M-once token=[redacted]");
    EXPECT_EQ(log::redacted_line("a {} b {}", log::untrusted("M-twice password=x"), log::untrusted("y")).str(),
              "a M-twice password=[redacted] b y");
    EXPECT_TRUE(probe.passes_with("M-once").empty());
    EXPECT_EQ(probe.passes_with("M-twice").size(), 1u);
    EXPECT_EQ(probe.passes_with("[Sync]"), std::vector<std::string>{"[Sync] "});
}

// The secrets a request carried, gone from an answer whatever words or
// quoting the answer puts them in.
TEST(Redaction, TheValuesARequestCarriedAreRemovedInEveryForm) {
    const std::vector<std::string> sent{"n3w\"Pw", "old-pw", ""};
    const nlohmann::json echoed = {{"new_password", "n3w\"Pw"}, {"n", 1}};
    const std::string text = "said n3w\"Pw and old-pw; json " + echoed.dump() + "; twice " +
                             nlohmann::json{{"m", echoed.dump()}}.dump();
    const std::string out = base::remove_values(text, sent);
    EXPECT_EQ(out.find("n3w"), std::string::npos) << out;
    EXPECT_EQ(out.find("old-pw"), std::string::npos) << out;
    EXPECT_TRUE(out.starts_with("said [redacted] and [redacted]; json {")) << out;

    nlohmann::json value = {{"errors", {{"new_password", {"'n3w\"Pw' is too short"}}}},
                            {"old-pw", "as a key"},
                            {"quoted", echoed.dump()}};
    base::remove_json_values(value, sent);
    EXPECT_EQ(value["errors"]["new_password"][0], "'[redacted]' is too short");
    EXPECT_EQ(value["[redacted]"], "as a key");
    EXPECT_EQ(value.dump().find("n3w"), std::string::npos) << value.dump();

    // A value is found where it stands as itself, not inside a word.
    const std::vector<std::string> short_one{"n", "pass"};
    EXPECT_EQ(base::remove_values(R"({"field":"new_password","echo":"n","said":"'pass' is weak; password"})",
                                  short_one),
              R"({"field":"new_password","echo":"[redacted]","said":"'[redacted]' is weak; password"})");
}

}  // namespace
}  // namespace plivon
