import pytest


ROBOTS = (
    "User-agent: *\n"
    "Disallow: /admin\n"
    "Allow: /admin/public\n"
    "Crawl-delay: 10\n"
    "\n"
    "User-agent: Googlebot\n"
    "Disallow: /private\n"
    "\n"
    "Clean-param: ref /p\n"
    "Sitemap: https://example.test/sitemap.xml\n"
)


@pytest.fixture
def robots():
    return ROBOTS
