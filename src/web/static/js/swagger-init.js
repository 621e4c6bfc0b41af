// Starts Swagger UI on the API description named by the page.
(function () {
  'use strict';
  var el = document.getElementById('swagger-ui');
  if (!el || typeof window.SwaggerUIBundle !== 'function') return;
  window.SwaggerUIBundle({
    url: el.getAttribute('data-spec-url'),
    dom_id: '#swagger-ui',
    deepLinking: true,
    // The plain layout: no top bar with its own address field.
    layout: 'BaseLayout'
  });
})();
