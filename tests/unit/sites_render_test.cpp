/*
 * Checks the text that the site renderers produce for nginx, PHP-FPM, Apache and OpenLiteSpeed,
 * along with the small text helpers behind it. Most render tests start from one base site, change
 * a few fields, render it and compare the result with literal text, either as a whole or by its
 * ending. The variant table instead looks for whole lines that must or must not appear, then
 * checks braces and spacing. Raw string literals are compared byte for byte, so indentation, blank
 * lines and the final newline belong to the expected result. Ports, socket paths and header names
 * recur across the back ends because the generated files must agree with each other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sites/model.h"
#include "sites/render.h"
#include "support/site.h"

using namespace zv;
using zv::testing::SiteBuilder;

namespace {

// Base site for the render tests, returned by value so that a test can change its copy without
// affecting another. The index list is space separated here; nginx and Apache keep it that way,
// while the OpenLiteSpeed text expects commas. The body limit is a bare number of megabytes: 64
// becomes "64m" for nginx.
Site phpSite() {
  return SiteBuilder("shop.example.com")
      .aliases({"www.shop.example.com"})
      .php("8.2")
      .index("index.php index.html")
      .maxBody(64);
}

// The name matches the SSL value "shop" that tests put on the site, and the two paths must come
// out verbatim in the ssl_certificate lines.
Cert testCert() {
  Cert c;
  c.Name = "shop";
  c.Crt = "/etc/zc/shop.crt";
  c.Key = "/etc/zc/shop.key";
  return c;
}

// Renders through the nginx renderer and unwraps the result. A failure is recorded with its error
// text but doesn't stop the test; the caller then gets an empty string. A null cert means no
// certificate is available, whatever name the site carries in SSL.
std::string vhost(const Site& s, const Cert* cert = nullptr, bool oldHTTP2 = false) {
  auto r = renderVhost(s, VhostEnv{cert, oldHTTP2});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  return r ? *r : "";
}

// Splits at newlines and drops them. A final newline adds no empty entry, while blank lines inside
// the text are kept: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t nl = text.find('\n', p);
    // A last line without a newline ends at the end of the text. The step to nl + 1 then passes
    // the size, which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(p, nl - p));
    p = nl + 1;
  }
  return out;
}

// Compares whole lines including indentation, which is why the expected lines in the tests carry
// their leading spaces. A substring search would let "listen 443 ssl;" and similar text match
// inside a longer line.
bool hasLine(const std::string& text, const std::string& line) {
  for (const auto& l : lines(text))
    if (l == line) return true;
  return false;
}

// Every "{" opened is closed, and closing lines stand alone.
void expectBalanced(const std::string& text) {
  int depth = 0;
  for (const auto& l : lines(text)) {
    // Only lines with "#" in the first column are skipped, so braces in the header comments don't
    // count.
    if (l.starts_with("#")) continue;
    for (char c : l) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    // Checked after each line, because a total of zero alone would also accept a "}" that comes
    // before its "{".
    EXPECT_GE(depth, 0) << l;
  }
  EXPECT_EQ(depth, 0);
}

}  // namespace

TEST(SitesRender, PHPSiteWithCertificateLineByLine) {
  Cert c = testCert();
  Site s = phpSite();
  // Each option accounts for part of the expected text: SSL with the certificate gives the 443
  // listeners, RedirectHTTPS the $scheme block, Gzip the gzip lines and StaticExpires the location
  // with "expires 30d". TryIndex turns the fallback into /index.php?$args both there and in
  // "location /".
  s.SSL = "shop";
  s.RedirectHTTPS = true;
  s.Gzip = true;
  s.StaticExpires = "30d";
  s.TryIndex = true;
  // The order of the locations matters as much as their content. nginx tries regex locations in
  // file order and takes the first match, whereas the ^~ on the challenge location stops it from
  // trying them for that path. Moving a block can therefore change which one answers a request.
  const std::string want = R"(# ZENIVOLTA: shop.example.com
# Файл перезаписывается панелью. Свои правила — в /etc/nginx/zenivolta/custom/shop.example.com.conf
server {
    server_tokens off;
    listen 80;
    listen [::]:80;

    listen 443 ssl http2;
    listen [::]:443 ssl http2;
    ssl_certificate     /etc/zc/shop.crt;
    ssl_certificate_key /etc/zc/shop.key;
    ssl_protocols TLSv1.2 TLSv1.3;

    server_name shop.example.com www.shop.example.com;
    root /var/www/shop/data/www/shop.example.com;
    index index.php index.html;
    charset utf-8;
    disable_symlinks if_not_owner;
    access_log /var/log/zenivolta/sites/shop/shop.example.com.access.log;
    error_log  /var/log/zenivolta/sites/shop/shop.example.com.error.log warn;
    client_max_body_size 64m;

    location ^~ /.well-known/acme-challenge/ {
        root /var/www/zenivolta-acme;
        default_type text/plain;
        try_files $uri =404;
    }

    if ($scheme = http) {
        return 301 https://$host$request_uri;
    }

    gzip on;
    gzip_comp_level 5;
    gzip_min_length 1024;
    gzip_vary on;
    gzip_proxied any;
    gzip_types text/plain text/css text/xml application/json application/javascript application/xml application/rss+xml image/svg+xml font/ttf;

    include /etc/nginx/zenivolta/custom/shop.example.com.conf;

    location ~* \.(?:jpe?g|png|gif|webp|avif|svg|ico|css|js|mjs|woff2?|ttf|otf|eot|mp4|webm|mp3)$ {
        expires 30d;
        access_log off;
        try_files $uri /index.php?$args;
    }

    location / {
        try_files $uri $uri/ /index.php?$args;
    }

    location ~ \.php$ {
        try_files $uri =404;
        fastcgi_split_path_info ^(.+\.php)(/.+)$;
        include fastcgi_params;
        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
        fastcgi_param PATH_INFO $fastcgi_path_info;
        fastcgi_param HTTPS $https if_not_empty;
        fastcgi_pass unix:/run/zenivolta-php/shop.example.com.sock;
        fastcgi_read_timeout 300;
        fastcgi_buffers 16 16k;
        fastcgi_buffer_size 32k;
    }

    location ~ /\.(?!well-known) {
        deny all;
    }
}
)";
  // The true argument selects the older HTTP/2 form, with http2 as a parameter of listen instead
  // of a directive of its own.
  EXPECT_EQ(vhost(s, &c, true), want);
}

TEST(SitesRender, SuspendedSiteKeepsOnlyListenersNamesLogsChallengeAnd503) {
  Site s = phpSite();
  // Suspension must win over the other settings. WWWRedirect and Gzip would each add a block to a
  // live site, and a PHP site would get its FastCGI location and the custom include; the exact
  // comparison shows that all of these give way to the 503.
  s.Suspended = true;
  s.RedirectHTTPS = true;
  s.WWWRedirect = WWWMode::toWWW;
  s.Gzip = true;
  const std::string want = R"(# ZENIVOLTA: shop.example.com
# Файл перезаписывается панелью. Свои правила — в /etc/nginx/zenivolta/custom/shop.example.com.conf
server {
    server_tokens off;
    listen 80;
    listen [::]:80;

    server_name shop.example.com www.shop.example.com;
    root /var/www/shop/data/www/shop.example.com;
    index index.php index.html;
    charset utf-8;
    disable_symlinks if_not_owner;
    access_log /var/log/zenivolta/sites/shop/shop.example.com.access.log;
    error_log  /var/log/zenivolta/sites/shop/shop.example.com.error.log warn;
    client_max_body_size 64m;

    location ^~ /.well-known/acme-challenge/ {
        root /var/www/zenivolta-acme;
        default_type text/plain;
        try_files $uri =404;
    }

    location / {
        return 503;
    }
}
)";
  EXPECT_EQ(vhost(s), want);
}

TEST(SitesRender, ProxySiteHasOnlyTheProxyLocation) {
  Site s = phpSite();
  s.Mode = SiteMode::proxy;
  s.ProxyTo = "http://127.0.0.1:3000";
  s.StaticExpires = "7d";  // no static block for proxied sites
  const std::string out = vhost(s);
  // The expected ending runs from the custom include to the closing brace, so it also proves that
  // no static, PHP or dot-file location follows the proxy one. X-Forwarded-For is extended here
  // with $proxy_add_x_forwarded_for, while the Apache and OpenLiteSpeed back ends receive only
  // $remote_addr.
  const std::string want = R"(    include /etc/nginx/zenivolta/custom/shop.example.com.conf;

    location / {
        proxy_pass http://127.0.0.1:3000;
        proxy_http_version 1.1;
        proxy_set_header Host $host;
        proxy_set_header X-Real-IP $remote_addr;
        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        proxy_set_header X-Forwarded-Proto $scheme;
        proxy_set_header Upgrade $http_upgrade;
        proxy_set_header Connection $zeni_connection_upgrade;
        proxy_read_timeout 300;
    }
}
)";
  ASSERT_TRUE(out.ends_with(want)) << out;
  // The ending says nothing about the text before it, so these searches cover the whole output.
  EXPECT_EQ(out.find("fastcgi_pass"), std::string::npos);
  EXPECT_EQ(out.find("expires"), std::string::npos);
  expectBalanced(out);
}

TEST(SitesRender, BackendsBehindNginx) {
  Site s = phpSite();
  s.Backend = WebBackend::apache;
  s.StaticExpires = "1y";
  const std::string apache = vhost(s);
  // With Apache, nginx first looks for a static file itself and hands a miss to @backend, which
  // proxies to the same port as "location /". The named location is needed because try_files can't
  // proxy by itself.
  const std::string wantApache = R"(    include /etc/nginx/zenivolta/custom/shop.example.com.conf;

    location / {
        proxy_pass http://127.0.0.1:8080;
        proxy_http_version 1.1;
        proxy_set_header Host $host;
        proxy_set_header X-Real-IP $remote_addr;
        proxy_set_header X-Forwarded-For $remote_addr;
        proxy_set_header X-Forwarded-Proto $scheme;
        proxy_read_timeout 300;
    }

    location ~* \.(?:jpe?g|png|gif|webp|avif|svg|ico|css|js|mjs|woff2?|ttf|otf|eot|mp4|webm|mp3)$ {
        expires 1y;
        access_log off;
        try_files $uri @backend;
    }

    location @backend {
        proxy_pass http://127.0.0.1:8080;
        proxy_set_header Host $host;
        proxy_set_header X-Real-IP $remote_addr;
        proxy_set_header X-Forwarded-Proto $scheme;
    }

    location ~ /\.(?!well-known) {
        deny all;
    }
}
)";
  EXPECT_TRUE(apache.ends_with(wantApache)) << apache;
  EXPECT_EQ(apache.find("fastcgi_pass"), std::string::npos);

  // The same site is reused from here on, so each step builds on the fields set before it.
  s.Backend = WebBackend::openlitespeed;
  const std::string ols = vhost(s);
  // For OpenLiteSpeed the static location proxies straight to port 8089 with no try_files, so no
  // @backend is expected. The text starts inside the block because the location line isn't what
  // differs.
  const std::string wantStatic = R"(        expires 1y;
        access_log off;
        proxy_pass http://127.0.0.1:8089;
        proxy_set_header Host $host;
        proxy_set_header X-Real-IP $remote_addr;
        proxy_set_header X-Forwarded-For $remote_addr;
        proxy_set_header X-Forwarded-Proto $scheme;
    }
)";
  EXPECT_NE(ols.find(wantStatic), std::string::npos) << ols;
  EXPECT_TRUE(hasLine(ols, "        proxy_pass http://127.0.0.1:8089;"));
  EXPECT_FALSE(hasLine(ols, "        try_files $uri @backend;"));
  EXPECT_FALSE(hasLine(ols, "        proxy_pass http://127.0.0.1:8080;"));

  // Without a static expiry the back end gets no static block and no named location.
  s.StaticExpires.clear();
  const std::string plain = vhost(s);
  EXPECT_EQ(plain.find("@backend"), std::string::npos);
  EXPECT_EQ(plain.find("expires"), std::string::npos);
  // A back end only counts for PHP sites.
  s.Mode = SiteMode::files;
  // The back end goes back to Apache so that the search for port 8080 means something:
  // OpenLiteSpeed would have used 8089 in any case.
  s.Backend = WebBackend::apache;
  EXPECT_EQ(vhost(s).find("127.0.0.1:8080"), std::string::npos);
}

TEST(SitesRender, VariantTable) {
  Cert c = testCert();
  // One row of the table. edit is a plain function pointer, so its lambdas can't capture anything
  // and must work on the site they are given. withCert decides whether the certificate is passed,
  // independently of the SSL name that edit may set.
  struct Case {
    const char* name;
    void (*edit)(Site&);
    bool withCert;
    bool oldHTTP2;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"new http2 form",
       [](Site& s) { s.SSL = "shop"; },
       true,
       false,
       {"    listen 443 ssl;", "    listen [::]:443 ssl;", "    http2 on;"},
       {"    listen 443 ssl http2;"}},
      {"old http2 form",
       [](Site& s) { s.SSL = "shop"; },
       true,
       true,
       {"    listen 443 ssl http2;", "    listen [::]:443 ssl http2;"},
       {"    http2 on;"}},
      {"redirect without certificate",
       [](Site& s) { s.RedirectHTTPS = true; },
       false,
       false,
       {},
       {"    if ($scheme = http) {", "    listen 443 ssl;", "    ssl_protocols TLSv1.2 TLSv1.3;"}},
      {"certificate named but missing",
       [](Site& s) {
         // Unlike the row above, the site names a certificate here although none is passed. The
         // name is enough for the redirect block, while the 443 listener needs the certificate
         // itself.
         s.SSL = "gone";
         s.RedirectHTTPS = true;
       },
       false,
       false,
       {"    if ($scheme = http) {"},
       {"    listen 443 ssl;"}},
      {"from_www",
       [](Site& s) { s.WWWRedirect = WWWMode::fromWWW; },
       false,
       false,
       {"    if ($host = www.shop.example.com) {",
        "        return 301 $scheme://shop.example.com$request_uri;"},
       {"    if ($host = shop.example.com) {"}},
      {"to_www",
       [](Site& s) { s.WWWRedirect = WWWMode::toWWW; },
       false,
       false,
       {"    if ($host = shop.example.com) {",
        "        return 301 $scheme://www.shop.example.com$request_uri;"},
       {"    if ($host = www.shop.example.com) {"}},
      {"static site",
       [](Site& s) {
         // The files mode overrides TryIndex: a miss ends in 404 and not in /index.php, since
         // there is no PHP location to run it.
         s.Mode = SiteMode::files;
         s.TryIndex = true;
       },
       false,
       false,
       {"        try_files $uri $uri/ =404;", "    location ~ /\\.(?!well-known) {"},
       {"    location ~ \\.php$ {", "        try_files $uri $uri/ /index.php?$args;"}},
      {"static expiry without fallback",
       [](Site& s) { s.StaticExpires = "12h"; },
       false,
       false,
       {"        expires 12h;", "        try_files $uri =404;"},
       {"        try_files $uri /index.php?$args;"}},
      {"php without version",
       [](Site& s) { s.PHP.clear(); },
       false,
       false,
       {"        try_files $uri $uri/ =404;"},
       {"    location ~ \\.php$ {"}},
      {"no gzip by default", [](Site&) {}, false, false, {}, {"    gzip on;"}},
      {"aliases joined",
       [](Site& s) {
         // Aliases follow the main domain in the order given, separated by single spaces.
         s.Aliases = {"a.example.com", "b.example.com"};
       },
       false,
       false,
       {"    server_name shop.example.com a.example.com b.example.com;"},
       {}},
      {"punycode domain",
       [](Site& s) {
         s.Domain = "xn--e1afmkfd.xn--p1ai";
         s.Aliases.clear();
       },
       false,
       false,
       {"# ZENIVOLTA: xn--e1afmkfd.xn--p1ai", "    server_name xn--e1afmkfd.xn--p1ai;",
        "        fastcgi_pass unix:/run/zenivolta-php/xn--e1afmkfd.xn--p1ai.sock;"},
       {}},
      {"body size",
       [](Site& s) { s.MaxBody = 10240; },
       false,
       false,
       {"    client_max_body_size 10240m;"},
       {}},
  };
  for (const auto& tc : cases) {
    // A fresh site for each row keeps one edit from leaking into the next.
    Site s = phpSite();
    tc.edit(s);
    const std::string out = vhost(s, tc.withCert ? &c : nullptr, tc.oldHTTP2);
    for (const auto& l : tc.present) EXPECT_TRUE(hasLine(out, l)) << tc.name << ": " << l;
    for (const auto& l : tc.absent) EXPECT_FALSE(hasLine(out, l)) << tc.name << ": " << l;
    expectBalanced(out);
    // A skipped section leaves no blank-with-indent line and no doubled empty line.
    EXPECT_EQ(out.find("\n\n\n"), std::string::npos) << tc.name;
    // An empty line passes. A line such as "    " fails, because find_first_not_of returns npos
    // when it finds nothing but spaces.
    for (const auto& l : lines(out))
      if (!l.empty()) EXPECT_NE(l.find_first_not_of(' '), std::string::npos) << tc.name;
  }
}

TEST(SitesRender, PoolLineByLine) {
  Site s = phpSite();
  s.Domain = "my-shop.example.com";
  s.MaxBody = 128;
  // The arguments are the home directory, the web server's account and extra PHP settings. The
  // home gives the three temporary paths under /data/tmp, and the account owns the socket, whose
  // mode 0660 lets nginx connect. The domain stays intact in the socket path, which must equal the
  // one in nginx's fastcgi_pass, but is rewritten for the section name. MaxBody 128 sets both the
  // upload and the post limit to 128M.
  auto r = renderPool(s, PoolEnv{"/var/www/shop", "www-data", {}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, R"(; ZENIVOLTA: my-shop.example.com (PHP 8.2). Файл перезаписывается панелью.
[zeni_my_shop_example_com]
user = shop
group = shop
listen = /run/zenivolta-php/my-shop.example.com.sock
listen.owner = www-data
listen.group = www-data
listen.mode = 0660
pm = ondemand
pm.max_children = 10
pm.process_idle_timeout = 30s
pm.max_requests = 500
chdir = /
catch_workers_output = yes
php_admin_value[error_log] = /var/log/zenivolta/sites/shop/my-shop.example.com.php.log
php_admin_flag[log_errors] = on
php_admin_value[upload_tmp_dir] = /var/www/shop/data/tmp
php_admin_value[session.save_path] = /var/www/shop/data/tmp
php_admin_value[sys_temp_dir] = /var/www/shop/data/tmp
php_value[upload_max_filesize] = 128M
php_value[post_max_size] = 128M
)");
  // The extra settings go after the built-in ones and come out sorted by name: memory_limit is
  // passed first, yet display_errors is expected before it.
  auto withIni = renderPool(
      s, PoolEnv{"/var/www/shop", "nginx", {{"memory_limit", "256M"}, {"display_errors", "Off"}}});
  ASSERT_TRUE(withIni);
  EXPECT_TRUE(
      withIni->ends_with("php_value[post_max_size] = 128M\nphp_value[display_errors] = Off\n"
                         "php_value[memory_limit] = 256M\n"));
  EXPECT_TRUE(hasLine(*withIni, "listen.owner = nginx"));
}

TEST(SitesRender, PoolName) {
  EXPECT_EQ(poolName("my-shop.example.com"), "zeni_my_shop_example_com");
  // Each "-" or "." becomes its own underscore with no merging, so "xn--" turns into "xn__".
  EXPECT_EQ(poolName("xn--e1afmkfd.xn--p1ai"), "zeni_xn__e1afmkfd_xn__p1ai");
}

TEST(SitesRender, NginxVersionDecidesHTTP2Form) {
  struct Case {
    const char* out;
    bool old;
  };
  // The boundary is 1.25.1, the first nginx release with the separate http2 directive, so 1.25.0
  // still counts as old. 2.0.0 shows that the major number is compared before the minor. Output
  // without an nginx version, be it the openresty line with its lower number or an empty string,
  // selects the new form.
  for (const Case& c : std::vector<Case>{
           {"nginx version: nginx/1.22.1", true},
           {"nginx version: nginx/1.24.0", true},
           {"nginx version: nginx/1.25.0", true},
           {"nginx version: nginx/1.25.1", false},
           {"nginx version: nginx/1.26.3", false},
           {"nginx version: nginx/2.0.0", false},
           {"nginx version: openresty/1.21.4.1", false},
           {"", false},
       })
    EXPECT_EQ(oldHTTP2From(c.out), c.old) << c.out;
}

TEST(SitesRender, StandaloneTagLinesLeaveNoTrace) {
  // A tag alone on its line loses the newline before it and the spaces around it, but keeps the
  // newline after it. The section thus carries its own leading newline: when X is off,
  // "a{{#X}}\n\nb{{/X}}\nc" shrinks to "a\nc" with no gap, and when it is on, the line breaks come
  // out right. The inline Y tags share their line with text and stay untouched.
  EXPECT_EQ(standaloneTags("a\n  {{#X}}  \n\nb\n{{/X}}\nc {{#Y}}y{{/Y}}\n"),
            "a{{#X}}\n\nb{{/X}}\nc {{#Y}}y{{/Y}}\n");
}

TEST(SitesRender, ApacheVirtualHost) {
  Site s = phpSite();
  s.Aliases = {"www.shop.example.com", "shop.example.net"};
  auto out = renderApacheSite(s);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, R"(# ZENIVOLTA: shop.example.com (Apache за nginx). Файл перезаписывается панелью.
<VirtualHost 127.0.0.1:8080>
    ServerName shop.example.com
    ServerAlias www.shop.example.com shop.example.net
    DocumentRoot "/var/www/shop/data/www/shop.example.com"
    DirectoryIndex index.php index.html
    <Directory "/var/www/shop/data/www/shop.example.com">
        Options -Indexes +SymLinksIfOwnerMatch
        AllowOverride All
        Require all granted
    </Directory>
    <FilesMatch "\.php$">
        SetHandler "proxy:unix:/run/zenivolta-php/shop.example.com.sock|fcgi://localhost"
    </FilesMatch>
    <Proxy "fcgi://localhost">
        ProxySet timeout=300
    </Proxy>
    RemoteIPHeader X-Real-IP
    RemoteIPInternalProxy 127.0.0.1
    SetEnvIf X-Forwarded-Proto "https" HTTPS=on
    ErrorLog "/var/log/zenivolta/sites/shop/shop.example.com.apache.log"
    CustomLog /dev/null common
</VirtualHost>
)");

  // No aliases: no ServerAlias line at all, and nothing left in its place.
  s.Aliases.clear();
  out = renderApacheSite(s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("ServerAlias"), std::string::npos);
  EXPECT_NE(out->find("    ServerName shop.example.com\n    DocumentRoot \""), std::string::npos)
      << *out;
}

// A root that would close its quotes or start a new directive never reaches Apache's files.
TEST(SitesRender, BackEndsRefuseUnsafeRoots) {
  // One root for each kind of character refused: a double quote, a newline, a space and braces.
  // The space is refused for Apache too, although its paths are quoted.
  for (const char* root : {"/var/www/shop/data/www/a\"b", "/var/www/shop/data/www/a\nInclude /x",
                           "/var/www/shop/data/www/a b", "/var/www/shop/data/www/{x}"}) {
    Site s = phpSite();
    s.Root = root;
    auto a = renderApacheSite(s);
    // ASSERT ends the test here, so error() is never read from a result that succeeded.
    ASSERT_FALSE(a) << root;
    EXPECT_EQ(a.error().text, kRootUnsafeMsg);
    EXPECT_TRUE(a.error().isUser());
    // The same root must fail in both renderers, each with its own message.
    auto o = renderOLSSite(s);
    ASSERT_FALSE(o) << root;
    EXPECT_EQ(o.error().text, kOLSRootMsg);
  }
}

TEST(SitesRender, OpenLiteSpeedSite) {
  auto out = renderOLSSite(phpSite());
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, R"(# ZENIVOLTA: shop.example.com
docRoot /var/www/shop/data/www/shop.example.com/
enableGzip 0

index {
  useServer 0
  indexFiles index.php,index.html
  autoIndex 0
}

errorlog /var/log/zenivolta/sites/shop/shop.example.com.ols.log {
  useServer 0
  logLevel WARN
  rollingSize 10M
}

extprocessor php_shop.example.com {
  type fcgi
  address uds://run/zenivolta-php/shop.example.com.sock
  maxConns 10
  initTimeout 60
  retryTimeout 0
  persistConn 1
  respBuffer 0
  autoStart 0
}

scripthandler {
  add fcgi:php_shop.example.com php
}

rewrite {
  enable 1
  autoLoadHtaccess 1
}

context / {
  type NULL
  location /var/www/shop/data/www/shop.example.com/
  allowBrowse 1

  rewrite {
    enable 1
    inherit 1
  }
}
)");
}

TEST(SitesRender, OpenLiteSpeedGlobalConfig) {
  // The part of the configuration that doesn't depend on the sites, shared by both comparisons
  // below.
  const std::string head = R"(# ZENIVOLTA: managed OpenLiteSpeed
serverName ZENIVOLTA
user www-data
group www-data
httpdWorkers 2
autoRestart 1
mime conf/mime.properties
showVersionNumber 0
disableWebAdmin 1
useIpInProxyHeader 1
errorlog logs/error.log {
  logLevel WARN
  rollingSize 10M
}
tuning {
  maxConnections 2000
  connTimeout 300
  maxKeepAliveReq 1000
  keepAliveTimeout 5
  maxReqBodySize 10240M
  maxDynRespSize 10240M
}
)";
  // With no sites the listener is still written, just without map lines.
  EXPECT_EQ(olsGlobalConfig({}, "www-data"), head + R"(listener ZENIVOLTA {
  address 127.0.0.1:8089
  secure 0
}
)");

  Site a = phpSite();
  a.Domain = "a.test";
  a.Aliases = {};
  a.Root = "/var/www/a/data/www/a.test";
  Site b = phpSite();
  b.Domain = "b.test";
  b.Aliases = {"www.b.test", "b.example"};
  b.Root = "/var/www/b/data/www/b.test";
  // Each site yields a virtualhost block and a map line in the listener, in the order given. The
  // first word after map is the virtualhost name, followed by the domain and its aliases joined by
  // commas; a.test has no aliases and so gets no trailing comma.
  EXPECT_EQ(olsGlobalConfig({a, b}, "www-data"), head + R"(virtualhost a.test {
  vhRoot /var/www/a/data/www/a.test/
  configFile /usr/local/lsws/conf/zenivolta/a.test.conf
  allowSymbolLink 1
  enableScript 1
  restrained 0
}
virtualhost b.test {
  vhRoot /var/www/b/data/www/b.test/
  configFile /usr/local/lsws/conf/zenivolta/b.test.conf
  allowSymbolLink 1
  enableScript 1
  restrained 0
}
listener ZENIVOLTA {
  address 127.0.0.1:8089
  secure 0
  map a.test a.test
  map b.test b.test,www.b.test,b.example
}
)");
}

TEST(SitesRender, CommentListen) {
  // The rows cover a plain directive, an indented one whose spaces stay behind the added "#",
  // lines already commented out, and lines that only resemble the directive, such as "Listening
  // 80" or "Listen" without a value. The output ends in exactly one newline: extra blank lines at
  // the end are dropped, and a missing newline is added.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ServerRoot \"/etc/httpd\"\nListen 80\n", "ServerRoot \"/etc/httpd\"\n#Listen 80\n"},
      {"  Listen 443 https\n\n\n", "#  Listen 443 https\n"},
      {"#Listen 80\n# Listen 81\n", "#Listen 80\n# Listen 81\n"},
      {"Listening 80\nListen\n", "Listening 80\nListen\n"},
      {"Include conf.d/*.conf", "Include conf.d/*.conf\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commentListen(c.in), c.out) << c.in;
    // A second run changes nothing more.
    EXPECT_EQ(commentListen(commentListen(c.in)), c.out) << c.in;
  }
}

TEST(SitesRender, PrimaryFingerprints) {
  // gpg --with-colons --fingerprint of a key with a subkey, then a second primary key.
  const std::string colons =
      "tru::1:1700000000:0:3:1:5\n"
      "pub:-:4096:1:AAAABBBBCCCCDDDD:1600000000:::-:::scESC::::::23::0:\n"
      "fpr:::::::::1111AAAA2222BBBB3333CCCC4444DDDD5555EEEE:\n"
      "uid:-::::1600000000::HASH::Vendor <repo@vendor.example>::::::::::0:\n"
      "sub:-:4096:1:EEEEFFFF00001111:1600000000::::::e::::::23:\n"
      "fpr:::::::::9999AAAA2222BBBB3333CCCC4444DDDD5555FFFF:\n"
      "pub:-:255:22:0123456789ABCDEF:1650000000:::-:::scSC::::::ed25519:::0:\n"
      "fpr:::::::::abcdef0123456789abcdef0123456789abcdef01:\n";
  // An fpr record belongs to the pub or sub record before it, and its tenth field holds the
  // fingerprint. The one starting with 9999 follows a sub record and is left out. The second
  // primary key is listed in lower case and comes back in upper case.
  EXPECT_EQ(primaryFingerprints(colons),
            (std::vector<std::string>{"1111AAAA2222BBBB3333CCCC4444DDDD5555EEEE",
                                      "ABCDEF0123456789ABCDEF0123456789ABCDEF01"}));
  // Spaces and tabs are removed wherever they stand and letters are raised to upper case, so a
  // fingerprint typed in groups can be compared with one read from gpg.
  EXPECT_EQ(normFingerprint(" 1111 aaaa 2222\tBBBB "), "1111AAAA2222BBBB");
  EXPECT_TRUE(primaryFingerprints("").empty());
}
