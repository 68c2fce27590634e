// 한국어.
I18N_DICTS['ko'] = {
  zediz: {
    update: { available: '새 버전 {ver}이(가) 나왔습니다', open: '받기', dismiss: '닫기' },
    picker: {
      title: '아바타 선택', sub: '방에서 나를 보여 줄 화면을 고르세요. 언제든 바꿀 수 있습니다.', src_window: '창', src_camera: '카메라',
      src_image: '이미지', src_spout: 'Spout2', image_last: '이전 이미지', image_other: '다른 이미지…', later: '나중에',
      spout_applied: 'Spout2 송신기 {name}을(를) 표시하고 있습니다',
    },
    entry: {
      tagline: '아바타로 모여 함께 방송해요', bg_c1_title: '첫 번째 색', bg_c2_title: '두 번째 색', dir_v: '세로', dir_h: '가로',
      dir_diag_dr: '대각선 (오른쪽 아래로)', dir_diag_dl: '대각선 (왼쪽 아래로)',
    },
    stream: {
      btn: '방송 모드', btn_on: '방송 모드 중', title: '스테이지를 고정하고 방송용 캔버스를 깔끔하게 유지합니다',
      banner: '방송 모드에서는 스테이지를 편집할 수 없습니다. 먼저 방송 모드를 해제하세요.', release: '해제',
      howto: '방송 모드가 켜져 있습니다. 방송 프로그램에서 방송 뷰를 캡처하세요. 다시 편집하려면 ‘해제’를 누르세요.',
      help_title: '방송 모드 사용법', fps: '뷰 {fps} fps',
    },
    header: { not_joined: '방에 없음', id_btn_title: '방 코드 복사', share_title: '초대 링크 복사', leave_title: '방에서 나가기', lock_title: '잠금' },
    toast: {
      not_joined: '아직 방에 들어가지 않았습니다', code_copied: '방 코드 {code}을(를) 복사했습니다', url_copied: '초대 링크를 복사했습니다',
      no_camera: '카메라를 찾을 수 없습니다', no_spout: '아직 Spout2 송신기가 없습니다. 송신기가 시작되면 바로 아바타가 나타납니다.',
      no_clipboard_image: '클립보드에 이미지가 없습니다',
    },
  },
  camcut: { failed: '배경 제거에 실패하여 껐습니다' },
  photo: { btn: '사진', shoot: '촬영', saved: '{name}을(를) 저장했습니다', empty: '아직 저장할 것이 없습니다', failed: '사진을 저장하지 못했습니다' },
  entry: {
    tagline: '아바타로 모여 함께 방송해요', name_label: '이름', name_ph: '표시 이름 (20자까지)', title_label: '칭호',
    title_ph: '칭호 (30자까지)', bg_label: '이름표 배경', bg_enable: '배경 사용', bg_grad: '그라데이션', create_btn: '방 만들기',
    or_divider: '또는', code_label: '방 코드', code_ph: '6자리 코드', join_btn: '참가', guide_link: '사용 안내', legal_link: '이용 약관',
    contact_link: '커뮤니티',
  },
  reconnect: { heading: '연결이 끊겼습니다. 다시 연결하는 중…', btn: '지금 다시 연결' },
  room: {
    role_guest: '참가자', role_host: '호스트', connecting: '연결 중…', leave: '나가기', mode_a: 'A 공유', mode_b: 'B 개인',
    mode_c: 'C 화면 공유', trim: '자르기', trim_confirm: '적용', trim_cancel: '취소',
  },
  guide: {
    snap: '가이드에 맞추기', hide: '가이드 숨기기', showing: '배치 가이드', show: '가이드 보기',
    toast_unmatched: '아직 비어 있는 자리가 있습니다. 가이드에서 위치를 확인하세요', image_failed: '아직 미리보기가 없어 이미지 없이 저장했습니다',
  },
  roombg: {
    title: '방 배경', too_large: '가장 낮은 화질로도 이미지가 너무 큽니다', toast_offered: '방에 내 배경을 제안했습니다',
    video_too_large: '동영상이 8MB를 넘습니다', video_too_long: '동영상이 30초를 넘습니다', video_too_big: '동영상이 1920×1080을 넘습니다',
    video_unreadable: '동영상을 읽을 수 없습니다',
  },
  roomitem: {
    add: '방 아이템 추가', you: '나', full: '아이템은 {n}개까지 놓을 수 있습니다', fail_type: '이 파일 형식은 사용할 수 없습니다',
    fail_size: '파일이 너무 큽니다', fail_side: '이미지가 너무 큽니다', fail_url: '이미지를 준비하지 못했습니다',
    fail_decode: '이미지를 읽을 수 없습니다', need_room: '먼저 방에 들어가세요', remove: '제거', reset_size: '원래 크기',
  },
};
