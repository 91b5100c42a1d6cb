#include "common/errors.h"
#include "singbox/share_link.h"

#include <QByteArray>
#include <gtest/gtest.h>

using namespace quorvel;

namespace {

QString b64(const char* text) { return QString::fromLatin1(QByteArray(text).toBase64()); }
QString b64url(const char* text) {
    return QString::fromLatin1(
        QByteArray(text).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::string outbound(const QString& link) { return compactJson(parseShareLink(link).json()); }

QString failure(const QString& link) {
    try {
        parseShareLink(link);
    } catch (const FormatError& e) {
        return e.message();
    }
    return QStringLiteral("(no error)");
}

struct LinkCase {
    QString link;
    const char* json;
};

void expectOutbounds(const std::vector<LinkCase>& cases) {
    for (const LinkCase& c : cases) {
        try {
            EXPECT_EQ(outbound(c.link), c.json) << c.link.toStdString();
        } catch (const FormatError& e) {
            ADD_FAILURE() << c.link.toStdString() << ": " << e.what();
        }
    }
}

}  // namespace

TEST(ShareLink, RecordFields) {
    const auto named = parseShareLink(QStringLiteral("  vless://id@example.com:8443#%20My%20Server%20  "));
    EXPECT_EQ(named.type(), "vless");
    EXPECT_EQ(named.tag(), "My Server");
    EXPECT_EQ(named.name(), QStringLiteral("My Server"));
    EXPECT_EQ(named.link(), QStringLiteral("vless://id@example.com:8443#%20My%20Server%20"));
    EXPECT_EQ(named.server(), QStringLiteral("example.com"));
    EXPECT_EQ(named.serverPort(), 8443);

    const auto unnamed = parseShareLink(QStringLiteral("VLESS://id@example.com"));
    EXPECT_EQ(unnamed.tag(), "vless-example.com-443");
    EXPECT_EQ(unnamed.name(), std::nullopt);

    const auto wg = parseShareLink(QStringLiteral("wg://AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE@[fd00::1]:51821?publickey=AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI&address=10.0.0.2"));
    EXPECT_EQ(wg.server(), QStringLiteral("fd00::1"));
    EXPECT_EQ(wg.serverPort(), 51821);
    EXPECT_EQ(wg.tag(), "wireguard-fd00::1-51821");

    EXPECT_EQ(schemeOf(u" Hy2://x"), QStringLiteral("hy2"));
    EXPECT_EQ(schemeOf(u"://x"), std::nullopt);
    EXPECT_EQ(schemeOf(u"x"), std::nullopt);
}

TEST(ShareLink, Vless) {
    expectOutbounds({
        {QStringLiteral("vless://11111111-2222-3333-4444-555555555555@example.com:443?security=reality&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=0a"
                        "&sni=www.microsoft.com&flow=xtls-rprx-vision&allowInsecure=1#Reality%20One"),
         R"({"type":"vless","tag":"Reality One","server":"example.com","server_port":443,"uuid":"11111111-2222-3333-4444-555555555555","flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"www.microsoft.com","utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"0a"}}})"},
        {QStringLiteral("VLESS://id@Example.COM.?security=REALITY&publicKey=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&fp=firefox"),
         R"({"type":"vless","tag":"vless-Example.COM-443","server":"Example.COM","server_port":443,"uuid":"id","tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"firefox"},"reality":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"}}})"},
        {QStringLiteral("vless://id@example.com?flow=xtls-rprx-vision-udp443&security=tls&sni=a.example.com"),
         R"({"type":"vless","tag":"vless-example.com-443","server":"example.com","server_port":443,"uuid":"id","flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"a.example.com"}})"},
        {QStringLiteral("vless://id@example.com:8443?flow=xtls-rprx-vision&type=ws&path=/ws&host=cdn.example.com&security=tls"),
         R"({"type":"vless","tag":"vless-example.com-8443","server":"example.com","server_port":8443,"uuid":"id","tls":{"enabled":true,"server_name":"cdn.example.com"},"transport":{"type":"ws","path":"/ws","headers":{"Host":"cdn.example.com"}}})"},
        {QStringLiteral("vless://id@[2001:db8::1]:8443?type=ws&path=%2Fray%3Fed%3D2048&encryption=none"),
         R"({"type":"vless","tag":"vless-2001:db8::1-8443","server":"2001:db8::1","server_port":8443,"uuid":"id","transport":{"type":"ws","path":"/ray","max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"}})"},
        {QStringLiteral("vless://id@[2001:db8::1]:8443?type=ws&path=/ray?ed=2048&ed=4096"),
         R"({"type":"vless","tag":"vless-2001:db8::1-8443","server":"2001:db8::1","server_port":8443,"uuid":"id","transport":{"type":"ws","path":"/ray","max_early_data":4096,"early_data_header_name":"Sec-WebSocket-Protocol"}})"},
        // An unbracketed IPv6 address never carries a port.
        {QStringLiteral("vless://id@2001:db8::1"),
         R"({"type":"vless","tag":"vless-2001:db8::1-443","server":"2001:db8::1","server_port":443,"uuid":"id"})"},
        {QStringLiteral("vless://id@example.com?type=grpc&path=%2Fsvc&security=tls&packetEncoding=none&alpn=h2"),
         R"({"type":"vless","tag":"vless-example.com-443","server":"example.com","server_port":443,"uuid":"id","packet_encoding":"","tls":{"enabled":true,"alpn":["h2"]},"transport":{"type":"grpc","service_name":"svc"}})"},
        {QStringLiteral("vless://id@example.com?type=tcp&headerType=http&host=a.com&packetencoding=xudp"),
         R"({"type":"vless","tag":"vless-example.com-443","server":"example.com","server_port":443,"uuid":"id","packet_encoding":"xudp","transport":{"type":"http","host":["a.com"],"path":"/","method":"GET"}})"},
    });
}

TEST(ShareLink, VmessEncodings) {
    const QString json = b64(
        R"({"v":"2","ps":"JSON Name","add":"example.com","port":"8443","id":"uuid-1","aid":"0","scy":"chacha20-poly1305",)"
        R"("net":"ws","type":"none","host":"cdn.example.com","path":"/vm?ed=2048","tls":"tls","sni":"","alpn":"h2,http/1.1",)"
        R"("fp":"chrome_120","allowInsecure":true})");
    const QString minimal = b64(R"({"add":"1.2.3.4","id":"uuid-m","aid":3,"net":"grpc","path":"/g","tls":"","port":"x"})");
    const QString rocket = b64url("auto:uuid-2@example.com:10086");
    expectOutbounds({
        // "ps" wins over the link's own name.
        {QStringLiteral("vmess://") + json + QStringLiteral("#Link%20Name"),
         R"({"type":"vmess","tag":"JSON Name","server":"example.com","server_port":8443,"uuid":"uuid-1","security":"chacha20-poly1305","tls":{"enabled":true,"server_name":"cdn.example.com","insecure":true,"alpn":["http/1.1"],"utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"type":"ws","path":"/vm","headers":{"Host":"cdn.example.com"},"max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"}})"},
        {QStringLiteral("vmess://") + minimal + QStringLiteral("#Fallback"),
         R"({"type":"vmess","tag":"Fallback","server":"1.2.3.4","server_port":443,"uuid":"uuid-m","security":"auto","alter_id":3,"transport":{"type":"grpc","service_name":"g"}})"},
        {QStringLiteral("vmess://") + rocket +
             QStringLiteral("?remarks=Rocket&obfs=websocket&path=/ws&obfsParam=%7B%22Host%22%3A%22h.example.com%22%7D&tls=1"
                            "&peer=p.example.com&alterId=4"),
         R"({"type":"vmess","tag":"Rocket","server":"example.com","server_port":10086,"uuid":"uuid-2","security":"auto","alter_id":4,"tls":{"enabled":true,"server_name":"p.example.com"},"transport":{"type":"ws","path":"/ws","headers":{"Host":"h.example.com"}}})"},
        {QStringLiteral("vmess://") + b64("none:uuid-3@example.com") +
             QStringLiteral("?obfs=http&obfsParam=h.example.com&tls=true&allowInsecure=1#Named"),
         R"({"type":"vmess","tag":"Named","server":"example.com","server_port":443,"uuid":"uuid-3","security":"none","tls":{"enabled":true,"server_name":"h.example.com","insecure":true},"transport":{"type":"http","host":["h.example.com"],"path":"/","method":"GET"}})"},
        {QStringLiteral("vmess://uuid-4@example.com:443?type=grpc&serviceName=gsvc&security=tls&sni=s.example.com"
                        "&encryption=aes-128-gcm&aid=1&packetEncoding=xudp#Plain"),
         R"({"type":"vmess","tag":"Plain","server":"example.com","server_port":443,"uuid":"uuid-4","security":"aes-128-gcm","alter_id":1,"packet_encoding":"xudp","tls":{"enabled":true,"server_name":"s.example.com"},"transport":{"type":"grpc","service_name":"gsvc"}})"},
        {QStringLiteral("vmess://uuid-5@example.com?packetEncoding=none&scy=bogus"),
         R"({"type":"vmess","tag":"vmess-example.com-443","server":"example.com","server_port":443,"uuid":"uuid-5","security":"auto"})"},
    });
}

TEST(ShareLink, TrojanTlsIsOnByDefault) {
    expectOutbounds({
        {QStringLiteral("trojan://p%40ss@example.com?allowInsecure=1&sni=a.example.com&SNI=b.example.com"),
         R"({"type":"trojan","tag":"trojan-example.com-443","server":"example.com","server_port":443,"password":"p@ss","tls":{"enabled":true,"server_name":"a.example.com","insecure":true}})"},
        {QStringLiteral("trojan://%20pw%20@example.com:8443?security=none&type=ws&sni=%20&peer=p.example.com#T"),
         R"({"type":"trojan","tag":"T","server":"example.com","server_port":8443,"password":" pw ","transport":{"type":"ws"}})"},
        {QStringLiteral("trojan://pw@example.com?sni=%20&peer=p.example.com&fp=safari"),
         R"({"type":"trojan","tag":"trojan-example.com-443","server":"example.com","server_port":443,"password":"pw","tls":{"enabled":true,"server_name":"p.example.com","utls":{"enabled":true,"fingerprint":"safari"}}})"},
    });
}

TEST(ShareLink, ShadowsocksFormsGiveTheSameObject) {
    const char* expected =
        R"({"type":"shadowsocks","tag":"SS","server":"ss.example.com","server_port":8388,"method":"chacha20-ietf-poly1305","password":"secret"})";
    expectOutbounds({
        {QStringLiteral("ss://") + b64url("chacha20-poly1305:secret") + QStringLiteral("@ss.example.com:8388#SS"), expected},
        {QStringLiteral("ss://chacha20-ietf-poly1305:secret@ss.example.com:8388/#SS"), expected},
        {QStringLiteral("ss://") + b64("chacha20-poly1305:secret@ss.example.com:8388") + QStringLiteral("#SS"), expected},
        {QStringLiteral("ss://") + b64url("CHACHA20-IETF-POLY1305:secret@ss.example.com:8388") + QStringLiteral("/#SS"), expected},
        {QStringLiteral("ss://plain:@example.com:8388"),
         R"({"type":"shadowsocks","tag":"shadowsocks-example.com-8388","server":"example.com","server_port":8388,"method":"none","password":""})"},
        {QStringLiteral("ss://aes-128-gcm:pw@1.2.3.4:443/?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Bhost%3Dcdn.com&uot=1"),
         R"({"type":"shadowsocks","tag":"shadowsocks-1.2.3.4-443","server":"1.2.3.4","server_port":443,"method":"aes-128-gcm","password":"pw","plugin":"v2ray-plugin","plugin_opts":"mode=websocket;host=cdn.com","udp_over_tcp":true})"},
        {QStringLiteral("ss://aes-256-gcm:pw@h.example.com:1?plugin=Simple-Obfs;%20&udp-over-tcp=yes&uot=x"),
         R"({"type":"shadowsocks","tag":"shadowsocks-h.example.com-1","server":"h.example.com","server_port":1,"method":"aes-256-gcm","password":"pw","plugin":"obfs-local","udp_over_tcp":true})"},
    });
}

TEST(ShareLink, HysteriaPortsAndDefaults) {
    expectOutbounds({
        {QStringLiteral("hysteria2://secret@example.com:443,20000-30000?sni=h.example.com&insecure=1&hop_interval=30#H2"),
         R"({"type":"hysteria2","tag":"H2","server":"example.com","server_ports":["443:443","20000:30000"],"hop_interval":"30s","password":"secret","tls":{"enabled":true,"server_name":"h.example.com","insecure":true}})"},
        {QStringLiteral("hy2://secret@example.com:443,20000-30000"),
         R"({"type":"hysteria2","tag":"hysteria2-example.com-443","server":"example.com","server_ports":["443:443","20000:30000"],"password":"secret","tls":{"enabled":true}})"},
        {QStringLiteral("hy2://secret@example.com:443?mport=20000-30000"),
         R"({"type":"hysteria2","tag":"hysteria2-example.com-443","server":"example.com","server_ports":["20000:30000","443:443"],"password":"secret","tls":{"enabled":true}})"},
        {QStringLiteral("hy2://secret@example.com:25000?mport=20000-30000"),
         R"({"type":"hysteria2","tag":"hysteria2-example.com-25000","server":"example.com","server_ports":["20000:30000"],"password":"secret","tls":{"enabled":true}})"},
        {QStringLiteral("hy2://example.com:20000-30000?auth=pw&obfs=Salamander&obfs-password=op&up=100&down=200%20mbps&alpn=h3"
                        "&hopInterval=5x"),
         R"({"type":"hysteria2","tag":"hysteria2-example.com-20000","server":"example.com","server_ports":["20000:30000"],"up_mbps":100,"down_mbps":200,"obfs":{"type":"salamander","password":"op"},"password":"pw","tls":{"enabled":true,"alpn":["h3"]}})"},
        {QStringLiteral("hy2://example.com?obfs=plain"),
         R"({"type":"hysteria2","tag":"hysteria2-example.com-443","server":"example.com","server_port":443,"password":"","tls":{"enabled":true}})"},
        // A port text of separators only gives no ranges: the default port.
        {QStringLiteral("hy2://pw@example.com:,"),
         R"({"type":"hysteria2","tag":"hysteria2-example.com-443","server":"example.com","server_port":443,"password":"pw","tls":{"enabled":true}})"},
        {QStringLiteral("hysteria://example.com:8443?auth=a&peer=p.example.com&obfsParam=ob&protocol=UDP"),
         R"({"type":"hysteria","tag":"hysteria-example.com-8443","server":"example.com","server_port":8443,"up_mbps":10,"down_mbps":50,"obfs":"ob","auth_str":"a","tls":{"enabled":true,"server_name":"p.example.com"}})"},
        {QStringLiteral("hysteria://user%20pw@example.com?ports=1000-2000&upmbps=30&downmbps=0&alpn=h3,h2"),
         R"({"type":"hysteria","tag":"hysteria-example.com-1000","server":"example.com","server_ports":["1000:2000"],"up_mbps":30,"down_mbps":50,"auth_str":"user pw","tls":{"enabled":true,"alpn":["h3","h2"]}})"},
    });
}

TEST(ShareLink, TuicAnyTlsSocksHttp) {
    expectOutbounds({
        {QStringLiteral("tuic://uuid-4:pa%40ss@example.com:443?congestion_control=BBR&udp_relay_mode=quic&alpn=h3,spdy/3.1"
                        "&allow_insecure=1&disable_sni=1&reduce_rtt=1&sni=t.example.com#T"),
         R"({"type":"tuic","tag":"T","server":"example.com","server_port":443,"uuid":"uuid-4","password":"pa@ss","congestion_control":"bbr","udp_relay_mode":"quic","zero_rtt_handshake":true,"tls":{"enabled":true,"server_name":"t.example.com","disable_sni":true,"insecure":true,"alpn":["h3","spdy/3.1"]}})"},
        {QStringLiteral("tuic://%20uuid-5%20@example.com?password=pw&congestion_control=vegas&udp-relay-mode=other"),
         R"({"type":"tuic","tag":"tuic-example.com-443","server":"example.com","server_port":443,"uuid":"uuid-5","password":"pw","tls":{"enabled":true,"alpn":["h3"]}})"},
        {QStringLiteral("anytls://pw@example.com?security=none&sni=a.example.com"),
         R"({"type":"anytls","tag":"anytls-example.com-443","server":"example.com","server_port":443,"password":"pw","tls":{"enabled":true,"server_name":"a.example.com"}})"},
        {QStringLiteral("anytls://pw@example.com:8443?security=Reality&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=01&fp=ios&insecure=1"),
         R"({"type":"anytls","tag":"anytls-example.com-8443","server":"example.com","server_port":8443,"password":"pw","tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"ios"},"reality":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"01"}}})"},
        {QStringLiteral("socks4a://example.com"),
         R"({"type":"socks","tag":"socks-example.com-1080","server":"example.com","server_port":1080,"version":"4a"})"},
        {QStringLiteral("socks4://u@example.com:1081"),
         R"({"type":"socks","tag":"socks-example.com-1081","server":"example.com","server_port":1081,"version":"4","username":"u"})"},
        {QStringLiteral("socks5h://dXNlcjpwYXNz@10.0.0.1:1081#S"),
         R"({"type":"socks","tag":"S","server":"10.0.0.1","server_port":1081,"username":"user","password":"pass"})"},
        {QStringLiteral("socks://") + b64("u:p@1.2.3.4:9") + QStringLiteral("#n"),
         R"({"type":"socks","tag":"n","server":"1.2.3.4","server_port":9,"username":"u","password":"p"})"},
        {QStringLiteral("http://proxy.example.com:3128/"),
         R"({"type":"http","tag":"http-proxy.example.com-3128","server":"proxy.example.com","server_port":3128})"},
        {QStringLiteral("https://u:p@1.2.3.4?sni=s.example.com&insecure=1"),
         R"({"type":"http","tag":"http-1.2.3.4-443","server":"1.2.3.4","server_port":443,"username":"u","password":"p","tls":{"enabled":true,"server_name":"s.example.com","insecure":true}})"},
        {QStringLiteral("HTTPS://proxy.example.com"),
         R"({"type":"http","tag":"http-proxy.example.com-443","server":"proxy.example.com","server_port":443,"tls":{"enabled":true,"server_name":"proxy.example.com"}})"},
    });
}

TEST(ShareLink, WireGuard) {
    expectOutbounds({
        {QStringLiteral("wireguard://AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE%3D@wg.example.com:51821?publickey=AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI&address=10.0.0.2/32,fd00::2,word"
                        "&reserved=1,2,3&mtu=1280&keepalive=25&psk=AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=&allowedips=10.0.0.0/8,bad#WG"),
         R"({"type":"wireguard","tag":"WG","mtu":1280,"address":["10.0.0.2/32","fd00::2/128"],"private_key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","peers":[{"address":"wg.example.com","port":51821,"public_key":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","pre_shared_key":"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=","allowed_ips":["10.0.0.0/8"],"persistent_keepalive_interval":25,"reserved":[1,2,3]}]})"},
        {QStringLiteral("wg://1.2.3.4?pk=AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=&pbk=AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=&ip=10.0.0.2&reserved=1,2&mtu=0&keepalive=0"),
         R"({"type":"wireguard","tag":"wireguard-1.2.3.4-51820","address":["10.0.0.2/32"],"private_key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","peers":[{"address":"1.2.3.4","port":51820,"public_key":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","allowed_ips":["0.0.0.0/0","::/0"]}]})"},
        {QStringLiteral("wg://%20@1.2.3.4?private_key=AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=&peer_public_key=AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=&local_address=10.0.0.2&reserved=AQID"),
         R"({"type":"wireguard","tag":"wireguard-1.2.3.4-51820","address":["10.0.0.2/32"],"private_key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","peers":[{"address":"1.2.3.4","port":51820,"public_key":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","allowed_ips":["0.0.0.0/0","::/0"],"reserved":[1,2,3]}]})"},
    });
}

TEST(ShareLink, Failures) {
    struct Case {
        QString link;
        const char* message;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("   "), "Share link is empty"},
        {QStringLiteral("example.com"), "Not a share link (missing \"scheme://\")"},
        {QStringLiteral("://x"), "Not a share link (missing \"scheme://\")"},
        {QStringLiteral("ssr://abc"), "ShadowsocksR is not supported by sing-box"},
        {QStringLiteral("vmess+ws://x"), "Unsupported share link scheme \"vmess+ws\""},
        {QStringLiteral("Naive+HTTPS://u@h"), "Unsupported share link scheme \"naive+https\""},
        {QStringLiteral("vless://@example.com"), "VLESS link has no UUID"},
        {QStringLiteral("vless://%20@example.com"), "VLESS link has no UUID"},
        {QStringLiteral("vless://id@example.com?encryption=AES"), "VLESS encryption other than \"none\" is not supported by sing-box"},
        // The value carries the server's key; the reason never repeats it.
        {QStringLiteral("vless://id@example.com?encryption=mlkem768x25519plus.native.0rtt.c2VjcmV0LWtleS1tYXRlcmlhbA"),
         "VLESS encryption other than \"none\" is not supported by sing-box"},
        {QStringLiteral("vless://id@example.com?security=reality"), "REALITY link has no public key (pbk)"},
        {QStringLiteral("vless://id@example.com?security=reality&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS"),
         "REALITY public key (pbk) is not 32 bytes of URL-safe Base64"},
        {QStringLiteral("vmess://id@example.com?type=quic"), "QUIC transport needs TLS"},
        {QStringLiteral("wg://AQID@1.2.3.4?pbk=AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=&ip=10.0.0.2"),
         "WireGuard private key is not 32 bytes of Base64"},
        {QStringLiteral("vless://id@example.com?security=foo"), "Unsupported security \"foo\""},
        {QStringLiteral("vless://id@example.com?type=xhttp"), "XHTTP transport is not supported by sing-box"},
        {QStringLiteral("vless://id@example.com?type=kcp"), "mKCP transport is not supported by sing-box"},
        {QStringLiteral("vless://id@example.com?type=Foo"), "Unsupported transport \"Foo\""},
        {QStringLiteral("vless://id@example.com?flow=xtls-rprx-direct"), "Unsupported VLESS flow \"xtls-rprx-direct\""},
        {QStringLiteral("vless://id@example.com:0"), "Invalid port \"0\""},
        {QStringLiteral("trojan://pw@example.com:65536"), "Invalid port \"65536\""},
        {QStringLiteral("tuic://u:p@example.com:abc"), "Invalid port \"abc\""},
        {QStringLiteral("ss://aes-256-gcm:pw@example.com:x"), "Invalid port \"x\""},
        {QStringLiteral("vless://id@[::1"), "Unclosed \"[\" in host"},
        {QStringLiteral("vless://id@[::1]x"), "Unexpected text after IPv6 address"},
        {QStringLiteral("vless://id@"), "Share link has no server address"},
        {QStringLiteral("vless://id@exa%20mple.com"), "Invalid server address \"exa mple.com\""},
        {QStringLiteral("vless://id@bad!host"), "Invalid server address \"bad!host\""},
        {QStringLiteral("vless://id@[::zz]"), "Invalid IPv6 server address \"::zz\""},
        {QStringLiteral("vmess://!!!"), "Malformed VMess link"},
        {QStringLiteral("vmess://") + b64("[1]"), "Malformed VMess link"},
        {QStringLiteral("vmess://") + b64("{not json"), "Malformed VMess JSON"},
        {QStringLiteral("vmess://") + b64(R"({"add":"example.com","port":70000,"id":"x"})"), "Invalid VMess port 70000"},
        {QStringLiteral("vmess://") + b64(R"({"add":"example.com","port":"0","id":"x"})"), "Invalid VMess port 0"},
        {QStringLiteral("vmess://") + b64(R"({"add":"example.com"})"), "VMess link has no UUID"},
        {QStringLiteral("vmess://") + b64(R"({"id":"x"})"), "Share link has no server address"},
        {QStringLiteral("vmess://@example.com"), "VMess link has no UUID"},
        {QStringLiteral("trojan://@example.com"), "Trojan link has no password"},
        {QStringLiteral("ss://") + b64("nocolon") + QStringLiteral("@example.com:8388"), "Malformed Shadowsocks user info"},
        {QStringLiteral("ss://!!!"), "Malformed Shadowsocks link"},
        {QStringLiteral("ss://") + b64(":pw@example.com:1"), "Malformed Shadowsocks link"},
        {QStringLiteral("ss://rc4:pw@example.com:1"), "Shadowsocks method \"rc4\" is not supported by sing-box"},
        {QStringLiteral("ss://aes-256-gcm:@example.com:8388"), "Shadowsocks link has no password"},
        {QStringLiteral("ss://2022-blake3-aes-128-gcm:secret@example.com:8388"),
         "Shadowsocks 2022-blake3-aes-128-gcm needs keys of 16 bytes in Base64"},
        {QStringLiteral("ss://2022-blake3-aes-256-gcm:AAECAwQFBgcICQoLDA0ODw%3D%3D@example.com:8388"),
         "Shadowsocks 2022-blake3-aes-256-gcm needs keys of 32 bytes in Base64"},
        {QStringLiteral("ss://aes-256-gcm:pw@example.com"), "Shadowsocks link has no port"},
        {QStringLiteral("ss://aes-256-gcm:pw@example.com:8388?plugin=Kcptun;x"),
         "Shadowsocks plugin \"kcptun\" is not supported by sing-box"},
        // Parameters that would move the real destination elsewhere.
        {QStringLiteral("ss://aes-256-gcm:pw@example.com:8388?shadow-tls=") + b64(R"({"host":"cloud.example","password":"x","version":"3"})"),
         "Shadowsocks over ShadowTLS (\"shadow-tls\" parameter) is not supported"},
        {QStringLiteral("ss://") + b64("aes-256-gcm:pw@example.com:8388") + QStringLiteral("?gost=") + b64(R"({"host":"other.example"})"),
         "Shadowsocks over GOST (\"gost\" parameter) is not supported"},
        {QStringLiteral("ss://aes-256-gcm:pw@example.com:8388/?obfs=http&obfs-host=cdn.example"),
         "Shadowsocks \"obfs\" parameter is not supported (obfuscation is given with \"plugin\")"},
        {QStringLiteral("ss://aes-256-gcm:pw@example.com:8388?v2ray-plugin=") + b64(R"({"mode":"websocket"})"),
         "Shadowsocks \"v2ray-plugin\" parameter is not supported (the plugin is given with \"plugin\")"},
        {QStringLiteral("http://example.com/page"), "Looks like a web address, not an HTTP proxy link"},
        {QStringLiteral("hysteria://example.com?protocol=FakeTCP"), "Hysteria protocol \"faketcp\" is not supported by sing-box"},
        {QStringLiteral("hy2://pw@example.com?obfs=XOR"), "Unsupported Hysteria 2 obfs \"xor\""},
        {QStringLiteral("hy2://pw@example.com?obfs=salamander"), "Hysteria 2 salamander obfs needs its password (obfs-password)"},
        {QStringLiteral("hy2://pw@example.com?obfs=salamander&obfs-password="), "Hysteria 2 salamander obfs needs its password (obfs-password)"},
        {QStringLiteral("hy2://pw@example.com:0-5"), "Invalid port range \"0-5\""},
        {QStringLiteral("hysteria2://pw@example.com:abc"), "Invalid port range \"abc\""},
        {QStringLiteral("hy2://pw@example.com:443?mport=30000-20000"), "Invalid port range \"30000-20000\""},
        {QStringLiteral("tuic://:pw@example.com"), "TUIC link has no UUID"},
        {QStringLiteral("tuic://uuid@example.com"), "TUIC link has no password (TUIC v4 is not supported by sing-box)"},
        {QStringLiteral("anytls://@example.com"), "AnyTLS link has no password"},
        {QStringLiteral("wg://example.com?publickey=x&address=10.0.0.2"), "WireGuard link has no private key"},
        {QStringLiteral("wg://k@example.com?address=10.0.0.2"), "WireGuard link has no peer public key"},
        {QStringLiteral("wg://k@example.com?publickey=p&address=word"), "WireGuard link has no local address"},
        {QStringLiteral("wg://k@?publickey=p&address=10.0.0.2"), "Share link has no server address"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.link), QString::fromUtf8(c.message)) << c.link.toStdString();
}

// A link that asks for a check of the server's certificate the core cannot
// make is refused: connecting without the check would accept any server.
TEST(ShareLink, CertificateChecksTheCoreCannotMakeRefuseTheLink) {
    const QString pin = QStringLiteral("3A:8B:1D:6C:7F:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA");
    const struct {
        QString link;
        const char* message;
    } cases[] = {
        {QStringLiteral("hy2://pw@example.com:443?insecure=1&pinSHA256=") + pin + QStringLiteral("#Self-signed"),
         "Certificate pin (\"pinsha256\") cannot be checked by sing-box"},
        {QStringLiteral("hysteria2://pw@example.com?sni=a.example&pinsha256=") + QString(pin).remove(u':'),
         "Certificate pin (\"pinsha256\") cannot be checked by sing-box"},
        {QStringLiteral("vless://id@example.com?security=tls&pcs=") + QString(pin).remove(u':'),
         "Certificate pin (\"pcs\") cannot be checked by sing-box"},
        {QStringLiteral("trojan://pw@example.com?pinnedPeerCertSha256=abcd"),
         "Certificate pin (\"pinnedpeercertsha256\") cannot be checked by sing-box"},
        {QStringLiteral("tuic://u:p@example.com?ca=%2Fetc%2Fca.pem"),
         "Certificate authority (\"ca\") of a link cannot be used"},
        {QStringLiteral("anytls://pw@example.com?fingerprint=") + pin,
         "Certificate fingerprint (\"fingerprint\") cannot be checked by sing-box"},
        {QStringLiteral("vless://id@example.com?security=tls&sni=a.example&vcn=b.example"),
         "Certificate names to verify (\"vcn\") other than the server name are not supported"},
        {QStringLiteral("vmess://id@example.com?security=tls&vcn=b.example"),
         "Certificate names to verify (\"vcn\") other than the server name are not supported"},
        {QStringLiteral("https://u:p@example.com?pinSHA256=") + pin,
         "Certificate pin (\"pinsha256\") cannot be checked by sing-box"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.link), QString::fromUtf8(c.message)) << c.link.toStdString();
        try {
            parseShareLink(c.link);
        } catch (const FormatError& e) {
            EXPECT_EQ(faultOf(e), LinkFault::certificateCheck) << c.link.toStdString();
        }
    }
    // The checks the core makes itself stay: a uTLS fingerprint, and names to
    // verify that hold the name the core sends.
    expectOutbounds({
        {QStringLiteral("vless://id@example.com?security=tls&sni=a.example&vcn=b.example,a.example&fp=chrome"),
         R"({"type":"vless","tag":"vless-example.com-443","server":"example.com","server_port":443,"uuid":"id","tls":{"enabled":true,"server_name":"a.example","utls":{"enabled":true,"fingerprint":"chrome"}}})"},
    });
}

// What a user is told about a refused link comes from its kind.
TEST(ShareLink, FailuresHaveTheirKinds) {
    const struct {
        QString link;
        LinkFault fault;
    } cases[] = {
        {QStringLiteral("vless://id@example.com?type=xhttp"), LinkFault::transport},
        {QStringLiteral("vless://id@example.com?type=kcp"), LinkFault::transport},
        {QStringLiteral("vless://id@example.com?type=foo"), LinkFault::transport},
        {QStringLiteral("vless://id@example.com?encryption=aes"), LinkFault::unsupported},
        {QStringLiteral("vless://id@example.com?flow=xtls-rprx-direct"), LinkFault::unsupported},
        {QStringLiteral("vless://id@example.com?security=foo"), LinkFault::unsupported},
        {QStringLiteral("ssr://abc"), LinkFault::unsupported},
        {QStringLiteral("naive+https://u@h"), LinkFault::unsupported},
        {QStringLiteral("ss://rc4:pw@example.com:1"), LinkFault::unsupported},
        {QStringLiteral("tuic://uuid@example.com"), LinkFault::unsupported},
        {QStringLiteral("hy2://pw@example.com?pinSHA256=ab"), LinkFault::certificateCheck},
        {QStringLiteral("example.com"), LinkFault::notLink},
        {QStringLiteral("vless://@example.com"), LinkFault::malformed},
        {QStringLiteral("vless://id@example.com:0"), LinkFault::malformed},
        {QStringLiteral("vless://id@example.com?security=reality"), LinkFault::malformed},
    };
    for (const auto& c : cases) {
        try {
            parseShareLink(c.link);
            ADD_FAILURE() << c.link.toStdString();
        } catch (const FormatError& e) {
            EXPECT_EQ(faultOf(e), c.fault) << c.link.toStdString();
        }
    }
}

// WebSocket and HTTP upgrade start with an HTTP/1.1 request: a server that
// picks h2 from the ALPN would get it on an HTTP/2 connection.
TEST(ShareLink, UpgradeTransportsOverTlsNeverOfferH2) {
    expectOutbounds({
        {QStringLiteral("vless://id@example.com?security=tls&type=ws&path=/ws&alpn=h2,http/1.1"),
         R"({"type":"vless","tag":"vless-example.com-443","server":"example.com","server_port":443,"uuid":"id","tls":{"enabled":true,"alpn":["http/1.1"]},"transport":{"type":"ws","path":"/ws"}})"},
        {QStringLiteral("trojan://pw@example.com?type=httpupgrade&alpn=h2"),
         R"({"type":"trojan","tag":"trojan-example.com-443","server":"example.com","server_port":443,"password":"pw","tls":{"enabled":true},"transport":{"type":"httpupgrade"}})"},
        {QStringLiteral("vmess://") + b64(R"({"add":"example.com","port":443,"id":"u","net":"ws","tls":"tls","alpn":"h2"})"),
         R"({"type":"vmess","tag":"vmess-example.com-443","server":"example.com","server_port":443,"uuid":"u","security":"auto","tls":{"enabled":true},"transport":{"type":"ws"}})"},
        // gRPC runs over HTTP/2 and keeps it.
        {QStringLiteral("trojan://pw@example.com?type=grpc&alpn=h2,http/1.1"),
         R"({"type":"trojan","tag":"trojan-example.com-443","server":"example.com","server_port":443,"password":"pw","tls":{"enabled":true,"alpn":["h2","http/1.1"]},"transport":{"type":"grpc"}})"},
    });
}
